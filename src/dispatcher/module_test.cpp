/*
 * Checks how the dispatcher's channel table is put together, stage by stage: the queue's capacity,
 * the bindings made from configuration, the harpoon binding, and the merged table with the inputs
 * it must refuse. Each stage is called directly, with in-memory transports in place of network or
 * child-process ones, so no listener runs. Error texts are compared whole, so a change of wording
 * in the module fails here.
 */
#include "dispatcher/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "dispatcher/internal/test_util.h"
#include "harpoon/registry.h"
#include "mcp/transport.h"

namespace grellix::dispatcher {
namespace {

using namespace dispatcher::testing;

// Absent settings, untouched settings and a negative limit must all end at capacity 1.
TEST(PolledCommandQueue, CapacityFollowsMaxInflight) {
  EXPECT_EQ(newPolledCommandQueue(nullptr)->Capacity(), 1u);
  config::ControlPlaneConfig cp;
  EXPECT_EQ(newPolledCommandQueue(&cp)->Capacity(), 1u);
  cp.max_in_flight_requests = -3;
  EXPECT_EQ(newPolledCommandQueue(&cp)->Capacity(), 1u);
  cp.max_in_flight_requests = 20;
  auto q = newPolledCommandQueue(&cp);
  EXPECT_EQ(q->Capacity(), 20u);
  // Nothing takes from the queue here, so twenty pushes fill it; the next must be refused at once
  // and leave the length at 20.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(q->TryPush(Call({}, i, "ping")));
  EXPECT_FALSE(q->TryPush(Call({}, 21, "ping")));
  EXPECT_EQ(q->Length(), 20u);
}

// Gives each binding an in-memory transport and remembers what it was asked.
struct recordingBuilder {
  std::vector<config::MCPChannelBinding> asked;
  // When set, each build call still records its binding and then fails with this error.
  std::optional<base::Error> fail;
  // The returned function holds a plain pointer to this recorder, so the recorder must outlive it.
  TransportBuilder Fn() {
    return
        [this](
            const config::MCPChannelBinding& b) -> base::Result<std::shared_ptr<mcp::Transport>> {
          asked.push_back(b);
          if (fail) return base::Fail(*fail);
          // Only the client end is kept; no test here sends a message over it.
          return mcp::NewInMemoryTransports().client;
        };
  }
};

TEST(ConfiguredChannelBindings, ImplicitMainFromTopLevelSettings) {
  config::MCPConfig mcp;
  mcp.transport_kind = std::string(config::kMCPTransportHTTPStreamable);
  mcp.server_url = config::Url("http://127.0.0.1:9/mcp");
  recordingBuilder build;
  auto got = newConfiguredChannelBindings(&mcp, build.Fn());
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_EQ(got->size(), 1u);
  const auto& b = *got->front();
  EXPECT_EQ(b.Channel.String(), "main");
  EXPECT_TRUE(b.SupportsMCP);
  EXPECT_TRUE(b.SupportsOAuth);
  // Tests that no predicate is set, without calling one; the harpoon test below calls it.
  EXPECT_FALSE(b.Routable);
  EXPECT_FALSE(b.Serialized);
  // The builder is asked once, for the binding made from the top-level settings, which carries
  // their URL and no proxy.
  ASSERT_EQ(build.asked.size(), 1u);
  EXPECT_EQ(build.asked[0].server_url->buffer(), "http://127.0.0.1:9/mcp");
  EXPECT_FALSE(build.asked[0].http_proxy);
}

// The configured order is kept, and no implicit main is added to the two channels.
TEST(ConfiguredChannelBindings, ConfiguredChannels) {
  config::MCPConfig mcp;
  config::MCPChannelBinding main, tools;
  main.channel = types::Channel("main");
  main.transport_kind = std::string(config::kMCPTransportHTTPStreamable);
  main.server_url = config::Url("http://127.0.0.1:9/mcp");
  tools.channel = types::Channel("tools");
  tools.transport_kind = std::string(config::kMCPTransportStdio);
  tools.command_args = {"node", "server.js"};
  mcp.channel_bindings = {main, tools};
  recordingBuilder build;
  auto got = newConfiguredChannelBindings(&mcp, build.Fn());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0]->SupportsOAuth);
  EXPECT_EQ((*got)[1]->Channel.String(), "tools");
  EXPECT_FALSE((*got)[1]->SupportsOAuth);
  // A stdio child's one pipe carries one call at a time.
  EXPECT_TRUE((*got)[1]->Serialized);

  // The builder's own error must come back unchanged, with no dispatcher prefix.
  build.fail = base::Error::New("mcpclient: unsupported transport kind");
  auto failed = newConfiguredChannelBindings(&mcp, build.Fn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "mcpclient: unsupported transport kind");

  EXPECT_EQ(newConfiguredChannelBindings(nullptr, build.Fn()).error().what(),
            "dispatcher: MCP config is required");
  // nullptr becomes an empty TransportBuilder; calling that would throw std::bad_function_call, so
  // it has to be refused first.
  EXPECT_EQ(newConfiguredChannelBindings(&mcp, nullptr).error().what(),
            "dispatcher: channel transport factory is required");
}

TEST(HarpoonChannelBinding, RoutableWhileHarpoonHasTargets) {
  auto no_registry = newHarpoonChannelBinding({});
  EXPECT_EQ(no_registry->Channel.String(), "harpoon");
  EXPECT_FALSE(no_registry->Transport);
  // HarpoonTargetCount is empty here, yet the predicate must be set and answer false.
  EXPECT_FALSE(no_registry->Routable());
  EXPECT_TRUE(no_registry->SupportsMCP);
  EXPECT_FALSE(no_registry->SupportsOAuth);

  structlog::Logger logger(std::make_shared<captureHandler>());
  auto registry = harpoon::NewRegistryWithLimit(&logger, true, {}, 10);
  ASSERT_TRUE(registry) << registry.error().what();
  harpoonChannelBindingParams p;
  p.HarpoonTransport = mcp::NewInMemoryTransports().client;
  // The count is read on each call, which is how the same binding turns routable after
  // RegisterTarget without being rebuilt.
  p.HarpoonTargetCount = [reg = *registry] { return reg->Count(); };
  auto b = newHarpoonChannelBinding(p);
  EXPECT_TRUE(b->Transport);
  EXPECT_FALSE(b->Routable());
  harpoon::Target t;
  t.Label = "wiki";
  t.BaseURL = config::Url("http://127.0.0.1:8080/");
  ASSERT_TRUE((*registry)->RegisterTarget(t));
  EXPECT_TRUE(b->Routable());
}

// Stores the name as written, so that cases can pass capitals and blanks.
std::shared_ptr<dispatcherChannelBinding> Member(std::string channel, bool transport = true,
                                                 bool mcp_support = true, bool oauth = false) {
  auto b = std::make_shared<dispatcherChannelBinding>();
  b->Channel = types::Channel(channel);
  if (transport) b->Transport = mcp::NewInMemoryTransports().client;
  b->SupportsMCP = mcp_support;
  b->SupportsOAuth = oauth;
  return b;
}

TEST(ProcessorChannelBindings, Checks) {
  using list = std::vector<std::shared_ptr<dispatcherChannelBinding>>;
  struct Case {
    std::string name;
    list members;
    std::string error;  // empty: success
  };
  // Names are compared after normalization: "Main" and " main " both become "main", while the
  // message quotes the spellings given. A name of blanks has nothing left and is invalid. The row
  // "main without mcp" lacks a transport too but is refused for supportsMCP, as a nil transport is
  // reported only together with supportsMCP=true.
  const std::vector<Case> cases = {
      {"main and harpoon", {Member("main", true, true, true), Member("harpoon")}, ""},
      {"duplicate by case and blanks",
       {Member("Main"), Member(" main "), Member("harpoon")},
       R"(dispatcher: duplicate channel "main" from bindings "Main" and " main ")"},
      {"blank", {Member("  ")}, R"(dispatcher: channel name "  " is invalid after normalization)"},
      {"harpoon without its transport",
       {Member("main"), Member("harpoon", false)},
       R"(dispatcher: nil transport for channel "harpoon" with supportsMCP=true)"},
      {"oauth off main",
       {Member("main"), Member("docs", true, true, true)},
       R"(dispatcher: non-main channel "docs" must not set supportsOAuth=true)"},
      {"nothing",
       {},
       "dispatcher: missing required channels [harpoon main] (required channels: [harpoon main])"},
      {"main only",
       {Member("main")},
       "dispatcher: missing required channels [harpoon] (required channels: [harpoon main])"},
      {"main without mcp",
       {Member("main", false, false), Member("harpoon")},
       R"(dispatcher: required channel "main" must set supportsMCP=true (required channels: [harpoon main]))"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. A failed ASSERT leaves the whole test, so the rows after
    // it then go unchecked.
    SCOPED_TRACE(c.name);
    auto got = newProcessorChannelBindings(c.members);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->size(), 2u);
      EXPECT_TRUE(got->at(types::Channel("main")).SupportsOAuth);
      EXPECT_TRUE(got->at(types::Channel("harpoon")).Transport);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

// The lifecycle is a real one, so the error can come only from the null listener.
TEST(StartQueueListener, RefusesANilListener) {
  EXPECT_EQ(startQueueListener(std::make_shared<di::Lifecycle>(), nullptr).error().what(),
            "dispatcher: queue listener is nil");
}

}  // namespace
}  // namespace grellix::dispatcher
