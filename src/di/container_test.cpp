/*
 * Checks the container's behaviour by handing App::New a list of options and then looking at
 * counters, pointers and names that the lambdas wrote by reference. Start-up actions run inside
 * App::New, so results can be read as soon as it returns, and a failed build is reported by Err().
 * The captured locals must therefore be declared before the app. Two tests also read the logged
 * events, one from a capturing logger and one from stderr, and the last formats single events
 * without an app.
 */
#include "di/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "di/app.h"
#include "di/internal/test_support.h"

namespace grellix::di {
namespace {

using testing::CapturingLogger;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Recorder;

// Lives at namespace scope, and the expected error and stderr texts spell out its full name, so
// moving or renaming it breaks those strings.
struct Config {
  std::string name = "cfg";
};
// Store and Service keep their inputs, which gives the chain Service -> Store -> Config: one
// request for a Service has to build a Store on the way.
struct Store {
  std::shared_ptr<Config> cfg;
};
struct Service {
  std::shared_ptr<Store> store;
};

// Lazy means a constructor runs when its value is first asked for; once means later requests share
// the result.
TEST(ContainerTest, BuildsLazilyAndOnce) {
  int store_runs = 0, service_runs = 0, unused_runs = 0;
  std::vector<std::shared_ptr<Service>> seen;
  auto app = App::New({
      Supply(std::make_shared<Config>()),
      Provide([&](Resolver& r) -> base::Result<std::shared_ptr<Store>> {
        ++store_runs;
        auto cfg = r.Get<Config>();
        if (!cfg) return base::Fail(cfg.error());
        return std::make_shared<Store>(Store{*cfg});
      }),
      Provide([&](Resolver& r) -> base::Result<std::shared_ptr<Service>> {
        ++service_runs;
        auto store = r.Get<Store>();
        if (!store) return base::Fail(store.error());
        return std::make_shared<Service>(Service{*store});
      }),
      Provide([&] {
        // No provider or action asks for an int, so this constructor must stay unrun.
        ++unused_runs;
        return std::make_shared<int>(1);
      }),
      Invoke([&](Resolver& r) { seen.push_back(*r.Get<Service>()); }),
      Invoke([&](Resolver& r) {
        seen.push_back(*r.Get<Service>());
        EXPECT_EQ((*r.Get<Store>())->cfg->name, "cfg");
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  // Store is requested twice, by the Service constructor and by the second action, yet is built a
  // single time.
  EXPECT_EQ(store_runs, 1);
  EXPECT_EQ(service_runs, 1);
  EXPECT_EQ(unused_runs, 0);
  ASSERT_EQ(seen.size(), 2u);
  // Comparing shared pointers compares addresses, so this proves one shared object and not two
  // equal ones.
  EXPECT_EQ(seen[0], seen[1]);
}

// HttpClient is provided twice without a clash because the name is part of the key: one is
// unnamed, the other is "mcp_client".
TEST(ContainerTest, NamedValuesOptionalInputsAndRecords) {
  struct Client {};
  struct Transport {};
  struct HttpClient {
    std::string label;
  };
  int record_runs = 0;
  std::shared_ptr<HttpClient> main_http, named_http;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Config> missing;
  auto app = App::New({
      Supply(std::make_shared<HttpClient>(HttpClient{"plain"})),
      ProvideRecord(
          [&] {
            // The action asks for the three outputs in separate calls, but they belong to one
            // node, so the count must end at 1. Tags match the tuple by position, which puts the
            // name on the third output.
            ++record_runs;
            return std::make_tuple(std::make_shared<Client>(), std::make_shared<Transport>(),
                                   std::make_shared<HttpClient>(HttpClient{"mcp"}));
          },
          {Unnamed(), Unnamed(), Named("mcp_client")}),
      Invoke([&](Resolver& r) -> base::Status {
        named_http = *r.Get<HttpClient>("mcp_client");
        transport = *r.Get<Transport>();
        EXPECT_TRUE(*r.Get<Client>());
        main_http = *r.Get<HttpClient>();
        // Nothing provides a Config here, so the lookup succeeds and holds null; an error would
        // mean that a provider had failed.
        auto opt = r.Optional<Config>();
        if (!opt) return base::Fail(opt.error());
        missing = *opt;
        return base::Ok();
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  EXPECT_EQ(record_runs, 1);
  EXPECT_EQ(named_http->label, "mcp");
  EXPECT_EQ(main_http->label, "plain");
  EXPECT_TRUE(transport);
  EXPECT_EQ(missing, nullptr);
}

// Runs a table of broken option lists and compares whole messages, so a change of wording in the
// container has to be repeated here.
TEST(ContainerTest, BuildErrors) {
  struct A {};
  struct B {};
  struct C {};
  // A -> B -> C -> A.
  auto cycle = [] {
    return std::vector<Option>{
        Provide([](Resolver& r) -> base::Result<std::shared_ptr<A>> {
          // Each provider hands its input's error up unchanged, so the cycle text made at the
          // innermost request reaches the action with nothing added.
          if (auto b = r.Get<B>(); !b) return base::Fail(b.error());
          return std::make_shared<A>();
        }),
        Provide([](Resolver& r) -> base::Result<std::shared_ptr<B>> {
          if (auto c = r.Get<C>(); !c) return base::Fail(c.error());
          return std::make_shared<B>();
        }),
        Provide([](Resolver& r) -> base::Result<std::shared_ptr<C>> {
          if (auto a = r.Get<A>(); !a) return base::Fail(a.error());
          return std::make_shared<C>();
        }),
        Invoke([](Resolver& r) -> base::Status {
          if (auto a = r.Get<A>(); !a) return base::Fail(a.error());
          return base::Ok();
        }),
    };
  };
  struct Case {
    std::string label;
    std::vector<Option> options;
    std::string want;
  };
  // These types are local to the test, so their demangled names include the enclosing function;
  // TypeName gives the same text the container prints.
  const std::string a = TypeName(typeid(A)), b = TypeName(typeid(B)), c = TypeName(typeid(C));
  // The missing case names provider A as the one in need, not the action, because A is the
  // innermost caller. In the duplicate case nothing asks for A, so the error must come from
  // registration; "supplied" is the label of the first owner. The list case is also refused at
  // registration, before its lambda could run.
  std::vector<Case> cases = {
      {"missing",
       {Provide([](Resolver& r) -> base::Result<std::shared_ptr<A>> {
          auto cfg = r.Get<Config>("main");
          if (!cfg) return base::Fail(cfg.error());
          return std::make_shared<A>();
        }),
        Invoke([](Resolver& r) -> base::Status {
          if (auto v = r.Get<A>(); !v) return base::Fail(v.error());
          return base::Ok();
        })},
       "di: missing dependency grellix::di::(anonymous namespace)::Config[name=\"main\"] "
       "(needed by " +
           a + ")"},
      {"cycle", cycle(), "di: cycle detected: " + a + " -> " + b + " -> " + c + " -> " + a},
      {"duplicate",
       {Supply(std::make_shared<A>()), Provide([] { return std::make_shared<A>(); })},
       "di: " + a + " already provided by supplied " + a},
      {"error option", {Error(base::Error::New("grellix config is nil"))}, "grellix config is nil"},
      {"failing action",
       {Invoke([]() -> base::Status { return base::Fail("adminui: lifecycle is required"); })},
       "adminui: lifecycle is required"},
      {"list outside a group",
       {Provide([] { return std::vector<std::shared_ptr<A>>{}; })},
       "di: only a group provider may give a list of " + a},
  };
  for (auto& tc : cases) {
    auto app = App::New(std::move(tc.options));
    ASSERT_TRUE(app->Err()) << tc.label;
    EXPECT_EQ(app->Err()->what(), tc.want) << tc.label;
    // Starting an app whose build failed gives back the build error itself.
    auto st = app->Start(base::Context::Background());
    ASSERT_FALSE(st) << tc.label;
    EXPECT_EQ(st.error().what(), tc.want) << tc.label;
  }
}

// The failure is remembered like a value would be, and the first failing action keeps the
// following ones from running.
TEST(ContainerTest, FailedProviderRunsOnceAndStopsTheActions) {
  int runs = 0;
  bool later_ran = false;
  auto app = App::New({
      Provide([&]() -> base::Result<std::shared_ptr<Store>> {
        ++runs;
        return base::Fail("store: broken");
      }),
      Invoke([](Resolver& r) -> base::Status {
        auto s = r.Get<Store>();
        EXPECT_FALSE(s);
        // The second request gets the stored error from the failed node, which is why runs stays
        // at 1.
        auto again = r.Get<Store>();
        EXPECT_FALSE(again);
        return base::Fail(again.error());
      }),
      Invoke([&] { later_ran = true; }),
  });
  ASSERT_TRUE(app->Err());
  EXPECT_EQ(app->Err()->what(), "store: broken");
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(later_ran);
}

// The interface under which the group members are collected; Name lets the test read their order
// back.
struct Plugin {
  virtual ~Plugin() = default;
  virtual std::string Name() const = 0;
};
struct NamedPlugin : Plugin {
  explicit NamedPlugin(std::string n) : name(std::move(n)) {}
  std::string Name() const override { return name; }
  std::string name;
};

// Members come from single providers, a list and a nested module, all under one group name, since
// modules share one key space.
TEST(ContainerTest, GroupsKeepRegistrationOrderAndFlatten) {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Plugin>> empty;
  auto app = App::New({
      ProvideGroup(
          "plugins", [] { return std::make_shared<NamedPlugin>("a"); }, As<Plugin>()),
      Module("second", {ProvideGroup("plugins",
                                     []() -> base::Result<std::vector<std::shared_ptr<Plugin>>> {
                                       // One provider gives two members. They must land between
                                       // "a" and "d", where the provider was registered, and keep
                                       // their order within the list.
                                       return std::vector<std::shared_ptr<Plugin>>{
                                           std::make_shared<NamedPlugin>("b"),
                                           std::make_shared<NamedPlugin>("c")};
                                     })}),
      ProvideGroup("plugins",
                   []() -> std::shared_ptr<Plugin> { return std::make_shared<NamedPlugin>("d"); }),
      Invoke([&](Resolver& r) -> base::Status {
        auto g = r.Group<Plugin>("plugins");
        if (!g) return base::Fail(g.error());
        for (const auto& p : *g) names.push_back(p->Name());
        // The concrete type's own group holds only the members offered under it.
        auto own = r.Group<NamedPlugin>("plugins");
        // Only "a" was given as a NamedPlugin. The others were returned as Plugin pointers, so
        // they are filed under that type although the objects are NamedPlugins.
        EXPECT_EQ(own->size(), 1u);
        // A group that nobody provides is an empty list and no error.
        empty = *r.Group<Plugin>("nothing");
        return base::Ok();
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "d"));
  EXPECT_TRUE(empty.empty());
}

// A second base first, so the Sink part does not start at the object's address.
struct Padding {
  virtual ~Padding() = default;
  int pad = 7;
};
struct Sink {
  virtual ~Sink() = default;
  virtual void Handle(const std::string& s) = 0;
};
// The order of the bases matters: with Sink first, the pointer comparisons below would pass even
// if the cast were skipped.
struct LogBuffer : Padding, Sink {
  void Handle(const std::string& s) override { lines.push_back(s); }
  std::vector<std::string> lines;
};

// Asks for the interface before the concrete type to show that either key leads to the same node.
TEST(ContainerTest, AsOffersOneObjectUnderBothKeys) {
  int runs = 0;
  std::shared_ptr<LogBuffer> buffer;
  std::shared_ptr<Sink> sink, named_sink;
  auto app = App::New({
      Provide(
          [&] {
            ++runs;
            return std::make_shared<LogBuffer>();
          },
          As<Sink>()),
      ProvideNamed(
          "other", [] { return std::make_shared<LogBuffer>(); }, As<Sink>()),
      Invoke([&](Resolver& r) {
        sink = *r.Get<Sink>();
        buffer = *r.Get<LogBuffer>();
        named_sink = *r.Get<Sink>("other");
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(sink && buffer && named_sink);
  // static_cast shifts the address to the Sink part. An erased pointer handed out without that
  // shift would still hold the object's start and fail here.
  EXPECT_EQ(sink.get(), static_cast<Sink*>(buffer.get()));
  sink->Handle("x");
  EXPECT_THAT(buffer->lines, ElementsAre("x"));
  // As keeps the provider's name, so the Sink named "other" belongs to the second buffer.
  EXPECT_NE(named_sink.get(), sink.get());
}

// Covers As on a supplied value, a record output placed in a group next to an ordinary member, and
// Optional on a failing provider.
TEST(ContainerTest, SuppliedValuesAndRecordOutputsJoinKeysAndGroups) {
  auto supplied = std::make_shared<LogBuffer>();
  std::shared_ptr<Sink> sink;
  std::vector<std::string> names;
  // Starts as a success holding null, so the check for failure can pass only if the action stored
  // an error in it.
  base::Result<std::shared_ptr<Store>> broken = nullptr;
  auto app = App::New({
      Supply(supplied, As<Sink>()),
      ProvideRecord(
          [] {
            return std::make_tuple(std::make_shared<NamedPlugin>("from record"),
                                   std::make_shared<Config>());
          },
          {Grouped("plugins"), Named("record")}),
      ProvideGroup("plugins", [] { return std::make_shared<NamedPlugin>("single"); }),
      Provide([]() -> base::Result<std::shared_ptr<Store>> { return base::Fail("store: broken"); }),
      Invoke([&](Resolver& r) {
        sink = *r.Get<Sink>();
        auto plugins = r.Group<NamedPlugin>("plugins");
        for (const auto& p : *plugins) names.push_back(p->Name());
        EXPECT_TRUE(*r.Get<Config>("record"));
        // Optional only forgives absence, not a failing provider.
        broken = r.Optional<Store>();
      }),
  });
  // The failed Store does not fail the app, because the action keeps the result to itself and
  // returns nothing.
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  EXPECT_EQ(sink.get(), static_cast<Sink*>(supplied.get()));
  EXPECT_THAT(names, ElementsAre("from record", "single"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "store: broken");
}

// Actions of inner modules run before those of the module around them, whatever their place in the
// list.
TEST(ContainerTest, ActionsRunModuleByModuleThenTheRoot) {
  Recorder rec;
  // The name is copied into the inner lambda, as the parameter is gone when the action runs; the
  // recorder is captured by reference and outlives the app's construction.
  auto act = [&rec](std::string name) { return Invoke([&rec, name] { rec.Add(name); }, name); };
  auto app = App::New({
      act("root-1"),
      Module("first", {act("first-1"), Module("nested", {act("nested-1")}), act("first-2")}),
      act("root-2"),
      Module("second", {act("second-1")}),
  });
  ASSERT_FALSE(app->Err());
  // "nested-1" comes ahead of "first-1" although it is listed after it, and "root-1" waits for
  // both modules despite being listed first.
  EXPECT_THAT(rec.Items(),
              ElementsAre("nested-1", "first-1", "first-2", "second-1", "root-1", "root-2"));
}

// The logger option stands last in the list but is built before the action, together with the
// provider it depends on.
TEST(ContainerTest, EventLoggerIsBuiltFirstAndGetsEarlierEvents) {
  auto log = std::make_shared<CapturingLogger>();
  Recorder rec;
  struct AppLogger {};
  auto app = App::New({
      Supply(std::make_shared<Config>()),
      Module("logger", {Provide([&](Resolver& r) {
               rec.Add("app logger");
               r.Lifecycle()->Append(testing::RecordingHook(rec, "log file", false, true));
               return std::make_shared<AppLogger>();
             })}),
      Module("late", {Invoke([&] { rec.Add("action"); }, "lateAction")}),
      WithLogger([&](Resolver& r) -> base::Result<std::shared_ptr<CapturingLogger>> {
        // A logger constructor can ask for inputs like a provider; this request is what causes the
        // AppLogger to be built.
        auto l = r.Get<AppLogger>();
        if (!l) return base::Fail(l.error());
        rec.Add("event logger");
        return log;
      }),
  });
  ASSERT_FALSE(app->Err()) << app->Err()->what();
  EXPECT_THAT(rec.Items(), ElementsAre("app logger", "event logger", "action"));
  // The hook appended while the AppLogger was under construction is the one counted here.
  EXPECT_EQ(app->Lifecycle()->Size(), 1u);

  auto events = log->Events();
  ASSERT_FALSE(events.empty());
  // Registration and the logger's own construction came before it and were replayed.
  EXPECT_TRUE(std::holds_alternative<Supplied>(events.front()));
  auto runs = log->OfType<ConstructorRun>();
  // Just the AppLogger counts: the Config was ready when supplied, and the logger itself is built
  // through CallLogger, which logs no ConstructorRun.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].module, "logger");
  auto inits = log->OfType<LoggerInitialized>();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_FALSE(inits[0].err);
  auto invoked = log->OfType<Invoked>();
  ASSERT_EQ(invoked.size(), 1u);
  EXPECT_EQ(invoked[0].function, "lateAction");
  EXPECT_EQ(invoked[0].module, "late");
}

// Without a working custom logger the events still have to show up somewhere, so the text on
// stderr is checked.
TEST(ContainerTest, FailedEventLoggerReportsOnStderr) {
  bool action_ran = false;
  ::testing::internal::CaptureStderr();
  auto app = App::New({
      Supply(std::make_shared<Config>()),
      Invoke([&] { action_ran = true; }),
      WithLogger([]() -> base::Result<std::shared_ptr<EventLogger>> {
        return base::Fail("open log file: permission denied");
      }),
  });
  // Fetched before the assertions, because a failing ASSERT leaves the test early and would leave
  // stderr captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app->Err());
  EXPECT_EQ(app->Err()->what(), "open log file: permission denied");
  EXPECT_FALSE(action_ran);
  EXPECT_THAT(err, HasSubstr("[di] supplied type=grellix::di::(anonymous namespace)::Config"));
  // "event logger" is the default label of WithLogger, as none is passed above.
  EXPECT_THAT(err, HasSubstr("custom logger initialization failed constructor=event logger "
                             "error=open log file: permission denied"));
}

// The runtime and the error are kept apart from the text fields, and the message itself says that
// the hook failed.
TEST(ContainerTest, DescribeEventGivesMessageFieldsAndError) {
  auto r = DescribeEvent(OnStartExecuted{"health server", "health::Service",
                                         std::chrono::microseconds(1500),
                                         base::Error::New("listen: address in use")});
  EXPECT_EQ(r.message, "OnStart hook failed");
  EXPECT_THAT(r.fields,
              ElementsAre(std::pair<std::string, std::string>{"hook", "health server"},
                          std::pair<std::string, std::string>{"caller", "health::Service"}));
  // 1500 microseconds is not a whole number of milliseconds, so rounding down to 1 ms on the way
  // would be noticed.
  EXPECT_EQ(r.runtime, std::chrono::microseconds(1500));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->what(), "listen: address in use");
  // An event that carries no error leaves err empty.
  EXPECT_FALSE(DescribeEvent(Stopping{"SIGTERM"}).err);
}

}  // namespace
}  // namespace grellix::di
