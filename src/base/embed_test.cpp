/*
 * Runs both lookups against one shared fixture, covering hits, misses, the root listing and a
 * nested one.
 */
#include "base/embed.h"

#include <gtest/gtest.h>

namespace grellix::base::testing {
const EmbeddedFS& TestFS();
}

namespace grellix::base {
namespace {

TEST(EmbedTest, ReadsFilesAndDirectories) {
  const EmbeddedFS& fs = testing::TestFS();
  EXPECT_EQ(*fs.ReadFile("a.txt"), "alpha");
  EXPECT_EQ(*fs.ReadFile("dir/b.txt"), "beta\n");
  EXPECT_TRUE(Is(fs.ReadFile("nope.txt").error(), ErrorKind::kNotFound));

  auto root = fs.ReadDir("");
  ASSERT_TRUE(root);
  // Fatal on mismatch, since indexing a shorter vector below would be undefined.
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].name, "a.txt");
  EXPECT_FALSE((*root)[0].is_dir);
  EXPECT_EQ((*root)[1].name, "dir");
  EXPECT_TRUE((*root)[1].is_dir);

  // ReadDir strips the trailing slash and adds its own, so "dir/" lists the same as "dir".
  auto dir = fs.ReadDir("dir/");
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 2u);
  EXPECT_EQ((*dir)[0].name, "b.txt");
  EXPECT_EQ((*dir)[1].name, "sub");
  EXPECT_FALSE(fs.ReadDir("missing"));
}

}  // namespace
}  // namespace grellix::base
