/*
 * Checks that wrapping builds the text and keeps the cause's details reachable, and that the
 * Result helpers convert as callers expect.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace grellix::base {
namespace {

struct StatusPayload {
  int status;
};

TEST(ErrorTest, WrapKeepsCauseReachable) {
  // Each With call returns a modified copy, so the chain must carry the kind and payload through
  // to the last one.
  Error inner = Error::New("connection refused", ErrorKind::kClosed)
                    .WithPayload(StatusPayload{503})
                    .WithExitCode(7);
  // Makes a chain of three errors; the kind and payload sit on the innermost, so Is and As have to
  // follow two causes.
  Error outer = Error::Wrap(Error::Wrap(inner, "post response"), "controlplane");
  EXPECT_EQ(outer.what(), "controlplane: post response: connection refused");
  EXPECT_TRUE(Is(outer, ErrorKind::kClosed));
  EXPECT_FALSE(Is(outer, ErrorKind::kCanceled));
  ASSERT_NE(As<StatusPayload>(outer), nullptr);
  EXPECT_EQ(As<StatusPayload>(outer)->status, 503);
  // Exit codes are not inherited through wrapping.
  EXPECT_FALSE(outer.ExitCode().has_value());
  EXPECT_EQ(inner.ExitCode(), 7);
}

TEST(ErrorTest, WrapTextAndErrorf) {
  Error cause = Error::New("bad key");
  // Unlike Wrap, the text is used as given, with nothing appended from the cause.
  Error e = Error::WrapText(cause, "configure grellix: bad key; see grellix help config");
  EXPECT_EQ(e.what(), "configure grellix: bad key; see grellix help config");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->what(), "bad key");
  EXPECT_EQ(Error::Errorf("harpoon: duplicate target label \"{}\"", "x").what(),
            "harpoon: duplicate target label \"x\"");
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    // The literal selects the string overload of Fail, whose unexpected value converts to
    // Result<int>.
    if (!ok) return Fail("nope");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().what(), "nope");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

}  // namespace
}  // namespace grellix::base
