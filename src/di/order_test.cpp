// The program's assembly in miniature: fake modules in the program's module order whose
// constructors and start-up actions take their inputs in the documented order and register
// their hooks where the real ones do. The start and stop order must come out as the operator
// documentation describes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "di/app.h"
#include "di/internal/test_support.h"

namespace grellix::di {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using ::testing::ElementsAreArray;
using testing::FakeSignals;
using testing::Recorder;
using testing::RecordingHook;

// Configuration.
struct ControlPlaneConfig {};
// The default path is not empty, so the Logger constructor appends its "log file" hook; an empty
// path would leave that hook out.
struct LoggingConfig {
  std::string file = "/tmp/grellix.log";
};
struct HealthConfig {};
struct ProcessConfig {
  std::string pid_file = "/tmp/grellix.pid";
};
struct MCPConfig {
  // Only the stdio channels get a hook, in the order listed here: alpha, then beta. Swapping them
  // would swap "stdio alpha" and "stdio beta" in the recorded order.
  std::vector<std::pair<std::string, std::string>> bindings = {
      {"main", "http"}, {"alpha", "stdio"}, {"beta", "stdio"}};
};
struct AdminUIConfig {};
struct HarpoonConfig {};
struct ProxyHealthConfig {};
// The parts are held by value, so AppOptions can supply each one as a pointer into this one
// object.
struct Config {
  ControlPlaneConfig control_plane;
  LoggingConfig logging;
  HealthConfig health;
  ProcessConfig process;
  MCPConfig mcp;
  AdminUIConfig admin_ui;
  HarpoonConfig harpoon;
  ProxyHealthConfig proxy_health;
};
struct Bundle {};
struct Writer {};

// Components.
struct LevelController {};
struct Logger {};
struct Sink {
  virtual ~Sink() = default;
};
struct LogBuffer : Sink {};
struct RuntimeSnapshotProvider {};
struct Bridge {};
struct MeterProvider {};
struct MetricsExporter {
  virtual ~MetricsExporter() = default;
};
struct MetricsHandler : MetricsExporter {};
struct ServeMux {};
struct HealthService {};
struct Registry {};
struct CallBuffer {};
struct HarpoonServer {};
struct GuardedMux {};
struct HostRegistrationBus {};
struct HostBusSubscriber {};
struct McpTransport {
  std::string channel;
};
struct McpClient {};
struct HttpClient {};
struct TransportProvider {
  virtual ~TransportProvider() = default;
  virtual std::string Kind() const = 0;
};
// Keeps the lifecycle because its hooks come late: building the factory appends none, and the
// bindings provider appends one when it first adds a channel to children. The map thus also marks
// which channels have a hook.
struct StdioFactory {
  std::shared_ptr<Lifecycle> lifecycle;
  std::map<std::string, std::shared_ptr<McpTransport>> children;
};
struct ChannelTransportFactory {
  std::vector<std::shared_ptr<TransportProvider>> providers;
  std::shared_ptr<StdioFactory> stdio;
};
struct ProbeState {};
struct DiscoveryState {};
struct MetadataState {};
struct PolledCommandQueue {};
struct ChannelBinding {
  std::string channel;
};
struct ChannelBindings {
  std::vector<std::shared_ptr<ChannelBinding>> bindings;
};
struct Processor {};
struct QueueListener {};
struct TunnelServiceClient {};
struct Poller {};
struct Snapshotter {
  virtual ~Snapshotter() = default;
};
struct Checker : Snapshotter {};
struct TargetRegistrar {};

// The hook recorder the fake components write to.
Recorder* g_rec = nullptr;

// Reads g_rec when the hook is made, so g_rec must be set before a constructor calls this. The
// hook then refers to the recorder itself and no longer depends on g_rec.
Hook Rec(const std::string& name, bool start = true, bool stop = true) {
  return RecordingHook(*g_rec, name, start, stop);
}

// Asks for an input that must be there; a failure fails the test and the build.
template <class T>
std::shared_ptr<T> Need(Resolver& r, std::string_view name = {}) {
  auto v = r.Get<T>(name);
  if (!v) {
    // ADD_FAILURE records the failure without leaving the function, so the null goes back to the
    // constructor that asked.
    ADD_FAILURE() << v.error().what();
    return nullptr;
  }
  return *v;
}
template <class T>
std::shared_ptr<T> Maybe(Resolver& r, std::string_view name = {}) {
  auto v = r.Optional<T>(name);
  if (!v) ADD_FAILURE() << v.error().what();
  return v ? *v : nullptr;
}
template <class T>
std::vector<std::shared_ptr<T>> Members(Resolver& r, std::string_view name) {
  auto v = r.Group<T>(name);
  if (!v) ADD_FAILURE() << v.error().what();
  // After an error the caller goes on with an empty list; a group that is found empty fails
  // nothing.
  return v ? *v : std::vector<std::shared_ptr<T>>{};
}

Option LoggerModule() {
  return Module("logger", {
                              Provide([] { return std::make_shared<LevelController>(); }),
                              Provide([](Resolver& r) {
                                auto lc = r.Lifecycle();
                                auto cfg = Need<LoggingConfig>(r);
                                // The result is dropped because the request is what counts: values
                                // are built on first use and then kept, so the order of requests
                                // decides the order in which constructors run and append hooks.
                                Need<ControlPlaneConfig>(r);
                                Need<LevelController>(r);
                                Maybe<Writer>(r);
                                // Asking for Sink builds the admin UI's LogBuffer before the
                                // Logger. That constructor must not need Logger in turn, or the
                                // two would form a cycle; it asks only for AdminUIConfig.
                                Maybe<Sink>(r);
                                // This is the first hook appended in the whole assembly, so it
                                // comes last in the stop order and the log file outlives the
                                // components that stop before it. It has no start function and is
                                // absent from the start list.
                                if (!cfg->file.empty()) lc->Append(Rec("log file", false, true));
                                return std::make_shared<Logger>();
                              }),
                          });
}

Option AdminUIModule() {
  return Module("adminui", {
                               Provide(
                                   [](Resolver& r) {
                                     Need<AdminUIConfig>(r);
                                     return std::make_shared<LogBuffer>();
                                   },
                                   As<Sink>()),
                               Provide([](Resolver& r) {
                                 Need<Config>(r);
                                 return std::make_shared<RuntimeSnapshotProvider>();
                               }),
                               Provide([](Resolver& r) {
                                 auto lc = r.Lifecycle();
                                 Need<Logger>(r);
                                 // Need<Logger> comes before this append, so the bridge stops
                                 // before the log file even when it is the first to ask for the
                                 // Logger.
                                 lc->Append(Rec("app-server bridge"));
                                 return std::make_shared<Bridge>();
                               }),
                               Invoke(
                                   [](Resolver& r) {
                                     // registerRoutes is the first start-up action, so many
                                     // components are built by the requests below, and moving one
                                     // can move its hook. Traced in order: MetricsExporter adds
                                     // "meter provider", HealthService "health server", CallBuffer
                                     // "Harpoon server" and Bridge "app-server bridge".
                                     Need<ServeMux>(r, "admin_mux");
                                     auto lc = r.Lifecycle();
                                     Need<Logger>(r);
                                     // LogBuffer is provided with As<Sink> yet asked for here by
                                     // its own type, so both keys must lead to it.
                                     Need<LogBuffer>(r);
                                     Need<LevelController>(r);
                                     Need<RuntimeSnapshotProvider>(r);
                                     Need<MetricsExporter>(r);
                                     Need<HealthService>(r);
                                     Need<LoggingConfig>(r);
                                     Need<ControlPlaneConfig>(r);
                                     Need<MCPConfig>(r);
                                     Need<HarpoonConfig>(r);
                                     Need<AdminUIConfig>(r);
                                     Need<MetadataState>(r);
                                     Need<DiscoveryState>(r);
                                     // CallBuffer and Registry come from one ProvideRecord
                                     // constructor. This request runs it and appends its hook; the
                                     // next one finds the value ready. Both stand before Bridge,
                                     // which puts "Harpoon server" ahead of "app-server bridge".
                                     Need<CallBuffer>(r);
                                     Need<Registry>(r);
                                     Need<Bridge>(r);
                                     Maybe<ProbeState>(r);
                                     // Builds the Checker, which appends nothing; its hook waits
                                     // for startChecker, and so "proxy health" still starts last.
                                     Maybe<Snapshotter>(r);
                                     Maybe<Bundle>(r);
                                     // Appended after the inputs above, so on stop the streams end
                                     // before the bridge, the Harpoon server and the health
                                     // server.
                                     lc->Append(Rec("admin UI streams", false, true));
                                   },
                                   "registerRoutes"),
                               Invoke(
                                   [](Resolver& r) {
                                     auto lc = r.Lifecycle();
                                     Need<Logger>(r);
                                     Need<Config>(r);
                                     Need<HealthConfig>(r);
                                     Need<AdminUIConfig>(r);
                                     Need<HealthService>(r);
                                     Need<ProbeState>(r);
                                     Need<DiscoveryState>(r);
                                     // By now every input exists, so this action adds just its own
                                     // hook. It follows the stop-only streams hook, which is why
                                     // the start list goes from "app-server bridge" straight to
                                     // "admin UI summary".
                                     lc->Append(Rec("admin UI summary", true, true));
                                   },
                                   "registerStartup"),
                           });
}

Option DispatcherModule() {
  return Module(
      "dispatcher",
      {
          Provide([](Resolver& r) {
            Need<ControlPlaneConfig>(r);
            Need<MeterProvider>(r);
            return std::make_shared<PolledCommandQueue>();
          }),
          // One binding per configured channel; building them builds their transports.
          ProvideGroup(
              "dispatcher_channel_bindings",
              [](Resolver& r) -> base::Result<std::vector<std::shared_ptr<ChannelBinding>>> {
                auto cfg = Need<MCPConfig>(r);
                auto factory = Need<ChannelTransportFactory>(r);
                std::vector<std::shared_ptr<ChannelBinding>> out;
                for (const auto& [channel, kind] : cfg->bindings) {
                  // With the default bindings, main is http and is skipped, while alpha and beta
                  // each enter children and append a hook. The count check keeps a channel listed
                  // twice to one transport and one hook.
                  if (kind == "stdio" && !factory->stdio->children.count(channel)) {
                    factory->stdio->children[channel] =
                        std::make_shared<McpTransport>(McpTransport{channel});
                    factory->stdio->lifecycle->Append(Rec("stdio " + channel));
                  }
                  out.push_back(std::make_shared<ChannelBinding>(ChannelBinding{channel}));
                }
                return out;
              }),
          ProvideGroup("dispatcher_channel_bindings",
                       [](Resolver& r) {
                         // This provider adds one binding to the group that the provider above
                         // fills with a vector. Both inputs are optional, so the dispatcher does
                         // not insist on the Harpoon module.
                         Maybe<McpTransport>(r, "harpoon_in_memory_transport");
                         Maybe<Registry>(r);
                         return std::make_shared<ChannelBinding>(ChannelBinding{"harpoon"});
                       }),
          Provide([](Resolver& r) {
            auto out = std::make_shared<ChannelBindings>();
            // Collecting the group runs both binding providers, so this is the step at which the
            // stdio hooks are appended.
            out->bindings = Members<ChannelBinding>(r, "dispatcher_channel_bindings");
            return out;
          }),
          Provide([](Resolver& r) {
            Need<ChannelBindings>(r);
            return std::make_shared<Processor>();
          }),
          Provide([](Resolver& r) {
            Need<PolledCommandQueue>(r);
            Need<Processor>(r);
            return std::make_shared<QueueListener>();
          }),
          Invoke(
              [](Resolver& r) {
                auto lc = r.Lifecycle();
                // Leads through Processor and ChannelBindings to the bindings, so "stdio alpha"
                // and "stdio beta" are appended before "queue listener". In reverse, the listener
                // stops while its child transports are still up.
                Need<QueueListener>(r);
                lc->Append(Rec("queue listener"));
              },
              "startQueueListener"),
      });
}

Option ControlPlaneModule() {
  return Module("controlplane", {
                                    Provide([] { return std::make_shared<MetadataState>(); }),
                                    Provide([](Resolver& r) {
                                      Need<ControlPlaneConfig>(r);
                                      Need<Bundle>(r);
                                      Need<LoggingConfig>(r);
                                      Need<Logger>(r);
                                      Need<MeterProvider>(r);
                                      return std::make_shared<TunnelServiceClient>();
                                    }),
                                    Provide([](Resolver& r) {
                                      Need<ControlPlaneConfig>(r);
                                      // This is the same queue object that the QueueListener got,
                                      // since a provider's value is kept after its first build.
                                      Need<PolledCommandQueue>(r);
                                      Need<TunnelServiceClient>(r);
                                      Need<Logger>(r);
                                      Need<MeterProvider>(r);
                                      return std::make_shared<Poller>();
                                    }),
                                    Invoke(
                                        [](Resolver& r) {
                                          auto lc = r.Lifecycle();
                                          Need<Logger>(r);
                                          Need<TunnelServiceClient>(r);
                                          Need<MetadataState>(r);
                                          lc->Append(Rec("metadata fetch"));
                                        },
                                        "runMetadataFetch"),
                                    Invoke(
                                        [](Resolver& r) {
                                          auto lc = r.Lifecycle();
                                          Need<Logger>(r);
                                          Need<Poller>(r);
                                          // The poller is appended after the queue listener, so it
                                          // starts once the listener is up and stops before it.
                                          lc->Append(Rec("poller"));
                                        },
                                        "runPoller"),
                                });
}

Option HarpoonModule() {
  return Module("harpoon",
                {
                    ProvideRecord(
                        [](Resolver& r) {
                          auto lc = r.Lifecycle();
                          Need<Logger>(r);
                          Maybe<MeterProvider>(r);
                          Need<HarpoonConfig>(r);
                          Need<HealthConfig>(r);
                          // Makes "health server" precede "Harpoon server" whoever asks first,
                          // because HealthService appends its hook before this constructor reaches
                          // its own append.
                          Need<HealthService>(r);
                          Need<ServeMux>(r, "admin_mux");
                          Need<AdminUIConfig>(r);
                          Need<Bundle>(r);
                          // No option here offers to this group, so the lookup has to succeed with
                          // no members for the test to pass.
                          Members<TargetRegistrar>(r, "harpoon_target_registrars");
                          lc->Append(Rec("Harpoon server"));
                          // Outputs pair by position with the list below. The fourth needs its
                          // name: the MCP client module also gives an unnamed McpTransport, and a
                          // second provider for the same key is a registration error.
                          return std::make_tuple(
                              std::make_shared<Registry>(), std::make_shared<CallBuffer>(),
                              std::make_shared<HarpoonServer>(),
                              std::make_shared<McpTransport>(McpTransport{"harpoon"}));
                        },
                        {Unnamed(), Unnamed(), Unnamed(), Named("harpoon_in_memory_transport")}),
                    Provide([](Resolver& r) {
                      Need<ServeMux>(r, "admin_mux");
                      Need<AdminUIConfig>(r);
                      return std::make_shared<GuardedMux>();
                    }),
                    Provide([](Resolver& r) {
                      // The bus is provided further down. Registration order does not matter for
                      // inputs, because nothing is built until it is asked for.
                      Need<HostRegistrationBus>(r);
                      return std::make_shared<HostBusSubscriber>();
                    }),
                    Provide([] { return std::make_shared<HostRegistrationBus>(); }),
                    Invoke(
                        [](Resolver& r) {
                          auto lc = r.Lifecycle();
                          Need<GuardedMux>(r);
                          Need<HarpoonConfig>(r);
                          Need<HarpoonServer>(r);
                          Need<Logger>(r);
                          // Stop only, and appended between "poller" and "host registration",
                          // where the stop list shows it in reverse. Needing HarpoonServer first
                          // also makes the endpoint stop before the server.
                          lc->Append(Rec("Harpoon streamable endpoint", false, true));
                        },
                        "registerAdditionalTransport"),
                    Invoke(
                        [](Resolver& r) {
                          auto lc = r.Lifecycle();
                          Need<Registry>(r);
                          Need<HarpoonConfig>(r);
                          // Builds the subscriber and, through it, the bus that OAuth discovery
                          // later asks for.
                          Need<HostBusSubscriber>(r);
                          lc->Append(Rec("host registration"));
                        },
                        "startHostRegistration"),
                });
}

// One class serves all three transport kinds; the string given to it tells them apart.
struct KindProvider : TransportProvider {
  explicit KindProvider(std::string k) : kind(std::move(k)) {}
  std::string Kind() const override { return kind; }
  std::string kind;
};

Option McpClientModule() {
  return Module("mcpclient",
                {
                    ProvideRecord(
                        [](Resolver& r) {
                          Need<MCPConfig>(r);
                          Need<ChannelTransportFactory>(r);
                          // One run yields the client, the main transport and the HTTP client,
                          // which OAuth discovery fetches by the name mcp_client.
                          return std::make_tuple(
                              std::make_shared<McpClient>(),
                              std::make_shared<McpTransport>(McpTransport{"main"}),
                              std::make_shared<HttpClient>());
                        },
                        {Unnamed(), Unnamed(), Named("mcp_client")}),
                    Provide([](Resolver& r) {
                      auto f = std::make_shared<ChannelTransportFactory>();
                      // The stdio member of this group asks for StdioFactory, so collecting the
                      // group already builds it and the next line gets the same object.
                      f->providers = Members<TransportProvider>(r, "mcp_transport_providers");
                      f->stdio = Need<StdioFactory>(r);
                      return f;
                    }),
                    ProvideGroup(
                        "mcp_transport_providers",
                        [] { return std::make_shared<KindProvider>("http-streamable"); },
                        As<TransportProvider>()),
                    ProvideGroup("mcp_transport_providers",
                                 []() -> std::shared_ptr<TransportProvider> {
                                   return std::make_shared<KindProvider>("in-memory");
                                 }),
                    Provide([](Resolver& r) {
                      auto f = std::make_shared<StdioFactory>();
                      // Stored, not used here: the dispatcher appends the child hooks through it
                      // later.
                      f->lifecycle = r.Lifecycle();
                      // No option provides Shutdowner, so the App itself has to.
                      Need<Shutdowner>(r);
                      Need<Logger>(r);
                      return f;
                    }),
                    ProvideGroup("mcp_transport_providers",
                                 [](Resolver& r) -> std::shared_ptr<TransportProvider> {
                                   Need<StdioFactory>(r);
                                   return std::make_shared<KindProvider>("stdio");
                                 }),
                    Provide([] { return std::make_shared<ProbeState>(); }),
                    Invoke(
                        [](Resolver& r) {
                          Need<MCPConfig>(r);
                          Need<McpClient>(r);
                          Need<McpTransport>(r);
                          Need<ProbeState>(r);
                          auto lc = r.Lifecycle();
                          lc->Append(Rec("MCP probe"));
                        },
                        "probeMcpServer"),
                });
}

Option MetricsModule() {
  return Module("metrics", {
                               Provide([](Resolver& r) {
                                 // The constructor has no inputs, so this is appended as soon as
                                 // somebody asks for metrics. The first to do so is
                                 // registerRoutes, before "health server"; only the log file
                                 // therefore stops later.
                                 r.Lifecycle()->Append(Rec("meter provider", false, true));
                                 return std::make_shared<MeterProvider>();
                               }),
                               Provide(
                                   [](Resolver& r) {
                                     Need<MeterProvider>(r);
                                     return std::make_shared<MetricsHandler>();
                                   },
                                   As<MetricsExporter>()),
                           });
}

Option OAuthModule() {
  return Module("oauth", {
                             Provide([] { return std::make_shared<DiscoveryState>(); }),
                             Invoke(
                                 [](Resolver& r) {
                                   auto lc = r.Lifecycle();
                                   Need<Logger>(r);
                                   Need<MCPConfig>(r);
                                   Need<HttpClient>(r, "mcp_client");
                                   Need<DiscoveryState>(r);
                                   Need<HostRegistrationBus>(r);
                                   // The one start-only hook: it appears in the start list between
                                   // "MCP probe" and "PID file" and has no entry in the stop list.
                                   lc->Append(Rec("OAuth discovery", true, false));
                                 },
                                 "startOAuthDiscovery"),
                         });
}

Option ProcessModule() {
  return Module("process", {Invoke(
                               [](Resolver& r) {
                                 auto lc = r.Lifecycle();
                                 auto cfg = Need<ProcessConfig>(r);
                                 Need<Logger>(r);
                                 if (!cfg->pid_file.empty()) lc->Append(Rec("PID file"));
                               },
                               "registerPIDFile")});
}

Option ProxyHealthModule() {
  return Module("proxyhealth", {
                                   Provide(
                                       [](Resolver& r) {
                                         Need<Logger>(r);
                                         Need<ProxyHealthConfig>(r);
                                         Need<ControlPlaneConfig>(r);
                                         Need<MCPConfig>(r);
                                         Need<HarpoonConfig>(r);
                                         Maybe<Registry>(r);
                                         Need<MeterProvider>(r);
                                         return std::make_shared<Checker>();
                                       },
                                       As<Snapshotter>()),
                                   Invoke(
                                       [](Resolver& r) {
                                         auto lc = r.Lifecycle();
                                         // Finds the Checker that registerRoutes built through
                                         // Snapshotter. Were there none, no hook would be appended
                                         // and the action would still succeed.
                                         if (Maybe<Checker>(r)) lc->Append(Rec("proxy health"));
                                       },
                                       "startChecker"),
                               });
}

Option HealthModule() {
  return Module("health",
                {
                    ProvideNamed("admin_mux", [] { return std::make_shared<ServeMux>(); }),
                    Provide([](Resolver& r) {
                      auto lc = r.Lifecycle();
                      // Building metrics first puts "meter provider" ahead of this constructor's
                      // append, so the meter provider stops after the health server.
                      Need<MetricsExporter>(r);
                      Need<HealthConfig>(r);
                      Need<ProbeState>(r);
                      Need<DiscoveryState>(r);
                      Need<ServeMux>(r, "admin_mux");
                      // The module is listed last, yet this is the first hook to start, because
                      // registerRoutes asks for HealthService before the other hooks with a start
                      // function are appended.
                      lc->Append(Rec("health server"));
                      return std::make_shared<HealthService>();
                    }),
                });
}

// The application's option list as the assembly builds it, then the run command's options.
std::vector<Option> AppOptions(std::shared_ptr<CapturingLogger> events) {
  auto cfg = std::make_shared<Config>();
  // Start-up actions run in list order, but providers may stand anywhere: Writer comes near the
  // end although the Logger constructor asks for it. The config parts are aliasing shared_ptrs,
  // which point at a member and keep the whole Config alive.
  return {
      Supply(cfg),
      Supply(std::shared_ptr<ControlPlaneConfig>(cfg, &cfg->control_plane)),
      Supply(std::shared_ptr<LoggingConfig>(cfg, &cfg->logging)),
      Supply(std::shared_ptr<HealthConfig>(cfg, &cfg->health)),
      Supply(std::shared_ptr<ProcessConfig>(cfg, &cfg->process)),
      Supply(std::shared_ptr<MCPConfig>(cfg, &cfg->mcp)),
      Supply(std::shared_ptr<AdminUIConfig>(cfg, &cfg->admin_ui)),
      Supply(std::shared_ptr<HarpoonConfig>(cfg, &cfg->harpoon)),
      Supply(std::shared_ptr<ProxyHealthConfig>(cfg, &cfg->proxy_health)),
      Provide([] { return std::make_shared<Bundle>(); }),
      LoggerModule(),
      AdminUIModule(),
      DispatcherModule(),
      ControlPlaneModule(),
      HarpoonModule(),
      McpClientModule(),
      MetricsModule(),
      OAuthModule(),
      ProcessModule(),
      ProxyHealthModule(),
      HealthModule(),
      Invoke(
          [](Resolver& r) {
            // Logger and Bundle exist by now, so this action and buildHealthService below build
            // nothing and append nothing; they show up only in the list of invoked actions.
            Need<Logger>(r);
            Need<Bundle>(r);
          },
          "LogTrustReport"),
      Invoke([](Resolver& r) { Need<HealthService>(r); }, "buildHealthService"),
      Provide([] { return std::make_shared<Writer>(); }),
      WithLogger(
          [events](Resolver& r) {
            // The event logger is built ahead of the start-up actions, so this request is what
            // runs the Logger constructor and makes "log file" the first hook.
            Need<Logger>(r);
            Need<ControlPlaneConfig>(r);
            Need<MetadataState>(r);
            Need<MCPConfig>(r);
            // Hands back the caller's own object, so the test can read the events after the run.
            return events;
          },
          "tunnelEventLogger"),
  };
}

TEST(AssemblyOrderTest, HooksStartAndStopInTheDocumentedOrder) {
  Recorder rec;
  g_rec = &rec;
  auto events = std::make_shared<CapturingLogger>();
  auto signals = std::make_shared<FakeSignals>();
  auto opts = AppOptions(events);
  opts.push_back(WithSignalSource(signals));
  // The exit function is replaced so that a call fails the test instead of ending the process.
  opts.push_back(WithExit([](int code) { ADD_FAILURE() << "exit " << code; }));
  auto app = App::New(std::move(opts));
  ASSERT_FALSE(app->Err()) << app->Err()->what();

  // Eighteen hooks are appended; these fourteen remain after leaving out the four stop-only ones:
  // log file, meter provider, admin UI streams and Harpoon streamable endpoint.
  const std::vector<std::string> start = {
      "health server", "Harpoon server",    "app-server bridge", "admin UI summary",
      "stdio alpha",   "stdio beta",        "queue listener",    "metadata fetch",
      "poller",        "host registration", "MCP probe",         "OAuth discovery",
      "PID file",      "proxy health",
  };
  // The append order reversed, without "OAuth discovery": 18 - 1 = 17 entries.
  const std::vector<std::string> stop = {
      "proxy health",
      "PID file",
      "MCP probe",
      "host registration",
      "Harpoon streamable endpoint",
      "poller",
      "metadata fetch",
      "queue listener",
      "stdio beta",
      "stdio alpha",
      "admin UI summary",
      "admin UI streams",
      "app-server bridge",
      "Harpoon server",
      "health server",
      "meter provider",
      "log file",
  };
  // Sent before Run, on the same thread: the fake keeps it queued until the App waits for a
  // signal, so the test needs no second thread and no timing.
  signals->Send(SIGTERM);
  auto st = app->Run();
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_THAT(rec.WithPrefix("start:"), ElementsAreArray(start));
  EXPECT_THAT(rec.WithPrefix("stop:"), ElementsAreArray(stop));

  // The event logger was built first and got what happened before it.
  auto inits = events->OfType<LoggerInitialized>();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].constructor, "tunnelEventLogger");
  auto invoked = events->OfType<Invoked>();
  std::vector<std::string> actions;
  // Actions given outside a module have an empty module name, hence the leading slash in
  // "/LogTrustReport".
  for (const auto& e : invoked) actions.push_back(e.module + "/" + e.function);
  EXPECT_THAT(actions, ElementsAreArray(
                           {"adminui/registerRoutes", "adminui/registerStartup",
                            "dispatcher/startQueueListener", "controlplane/runMetadataFetch",
                            "controlplane/runPoller", "harpoon/registerAdditionalTransport",
                            "harpoon/startHostRegistration", "mcpclient/probeMcpServer",
                            "oauth/startOAuthDiscovery", "process/registerPIDFile",
                            "proxyhealth/startChecker", "/LogTrustReport", "/buildHealthService"}));
  // rec is local to this test, so the global must not keep pointing at it.
  g_rec = nullptr;
}

}  // namespace
}  // namespace grellix::di
