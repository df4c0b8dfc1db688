#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "log/redact.h"
#include "log/secrets.h"
#include "tunnelctx/tunnelctx.h"

namespace grellix::log {
namespace {

using structlog::Level;

class BufferWriter : public structlog::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    data_.append(data);
    return data.size();
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(data_, {});
  }

 private:
  std::mutex mu_;
  std::string data_;
};

class CaptureSink : public Sink {
 public:
  void Handle(const base::Context&, const structlog::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<structlog::Record> records;
};

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("h4log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<LevelController> Controller(Level start = Level::kInfo) {
    return std::make_shared<LevelController>(start);
  }

  // Logs through a logger of each form (a JSON file, the text stream, the default form) and
  // checks the text each wrote.
  void ForEachForm(const std::function<void(const structlog::Logger&)>& log,
                   const std::function<void(const std::string&)>& check) {
    const std::string path = (dir_ / "forms.log").string();
    struct {
      std::string name;
      LoggingOptions opts;
    } forms[] = {
        {"json file", {.format = "json", .file = path}},
        {"text stream", {.format = "struct-text"}},
        {"default form", {.default_output = out_}},
    };
    for (auto& form : forms) {
      SCOPED_TRACE(form.name);
      auto built = NewLoggerWithLevelController(&form.opts, out_, Controller());
      ASSERT_TRUE(built) << built.error().what();
      log(built->logger);
      CloseIfNeeded(built->file);
      std::string text = out_->Take();
      if (built->file) text = ReadFile(path);
      check(text);
    }
  }

  std::filesystem::path dir_;
  std::shared_ptr<BufferWriter> out_ = std::make_shared<BufferWriter>();
};

TEST_F(LoggerTest, ConstructionFailures) {
  struct Case {
    const char* name;
    LoggingOptions opts;
    std::string err;
  };
  const Case cases[] = {
      {"unknown format", {.format = "yaml"}, "unsupported log format \"yaml\""},
      {"file without format",
       {.file = "/tmp/x.log"},
       "invalid logging configuration: file is only supported for json or struct-text"},
      {"unopenable file",
       {.format = "json", .file = "/nonexistent-dir/x.log"},
       "open log file: open /nonexistent-dir/x.log: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto built = NewLoggerWithLevelController(&c.opts, out_, Controller());
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().what(), c.err) << c.name;
  }
  LoggingOptions opts;
  EXPECT_EQ(NewLoggerWithLevelController(nullptr, out_, Controller()).error().what(),
            "logging config is nil");
  EXPECT_EQ(NewLoggerWithLevelController(&opts, out_, nullptr).error().what(),
            "log level controller is nil");
}

TEST_F(LoggerTest, UnknownFormatClosesTheOpenedFile) {
  std::string path = (dir_ / "x.log").string();
  LoggingOptions opts{.format = "xml", .file = path};
  int before = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++before;
  ASSERT_FALSE(NewLoggerWithLevelController(&opts, out_, Controller()));
  int after = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++after;
  EXPECT_EQ(before, after);
}

TEST_F(LoggerTest, JSONFileIsCreatedPrivateAndAppended) {
  std::string path = (dir_ / "grellix.log").string();
  LoggingOptions opts{.format = "json", .file = path};
  auto ctl = Controller();
  for (int round = 0; round < 2; ++round) {
    auto built = NewLoggerWithLevelController(&opts, out_, ctl);
    ASSERT_TRUE(built) << built.error().what();
    ASSERT_TRUE(built->file);
    built->logger.Info({}, "hello", {structlog::Int("round", round)});
    built->logger.Debug({}, "filtered");
    CloseIfNeeded(built->file);
    CloseIfNeeded(built->file);  // a second close is quiet
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = JsonLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "hello");
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[1]["round"], 1);
  EXPECT_EQ(out_->Take(), "");
}

TEST_F(LoggerTest, RecordsAfterCloseNeverReachTheFile) {
  std::string path = (dir_ / "late.log").string();
  LoggingOptions opts{.format = "struct-text", .file = path};
  auto built = NewLoggerWithLevelController(&opts, out_, Controller());
  ASSERT_TRUE(built);
  built->logger.Info({}, "before");
  CloseIfNeeded(built->file);
  // Opening something new may reuse the descriptor number; the late record must not land there.
  int other = ::open((dir_ / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  built->logger.Info({}, "after close");
  ::close(other);
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("msg=before"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  EXPECT_EQ(ReadFile((dir_ / "other").string()), "");
}

// A FIFO at the log file whose reader stops, and a device that refuses every write: logging
// never waits on them, the close in the stop ends, the lost records are counted and what the
// FIFO holds is whole records.
TEST_F(LoggerTest, LogFileThatTakesNoWritesCostsRecordsNotWaits) {
  const std::string fifo = (dir_ / "log.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    // The FIFO's reader opens it and never reads until the end.
    int reader = path == fifo ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (path == fifo) {
      ASSERT_GE(reader, 0);
    }
    LoggingOptions opts{.format = "json", .file = path};
    auto built = NewLoggerWithLevelController(&opts, out_, Controller());
    ASSERT_TRUE(built) << built.error().what();
    const std::string pad(200, 'p');
    for (int i = 0; i < 20000; ++i) {
      built->logger.Info({}, "record", {structlog::Int("n", i), structlog::String("pad", pad)});
    }
    CloseIfNeeded(built->file);
    EXPECT_GT(built->file->Lost(), 0u);
    if (path == fifo) {
      std::string held;
      char buf[8192];
      for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) held.append(buf, n);
      ::close(reader);
      ASSERT_FALSE(held.empty());
      EXPECT_EQ(held.back(), '\n');
      for (const auto& line : JsonLines(held)) EXPECT_EQ(line["msg"], "record");
    }
  }
}

TEST_F(LoggerTest, TextToGivenStreamWithSharedLevel) {
  LoggingOptions opts{.level = Level::kWarn, .format = "struct-text"};
  auto ctl = Controller(Level::kWarn);
  auto built = NewLoggerWithLevelController(&opts, out_, ctl);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->file);
  built->logger.Info({}, "hidden");
  EXPECT_EQ(out_->Take(), "");
  ASSERT_TRUE(ctl->SetString("debug"));
  built->logger.Debug({}, "shown", {structlog::String("k", "a b")});
  std::string line = out_->Take();
  EXPECT_NE(line.find(" level=DEBUG msg=shown k=\"a b\"\n"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
}

TEST_F(LoggerTest, DefaultFormFollowsRuntimeLevel) {
  LoggingOptions opts{.default_output = out_};
  auto ctl = Controller();
  auto built = NewLoggerWithLevelController(&opts, nullptr, ctl);
  ASSERT_TRUE(built);
  built->logger.Debug({}, "hidden");
  EXPECT_EQ(out_->Take(), "");
  ASSERT_TRUE(ctl->SetString("debug"));
  built->logger.Debug({}, "now shown", {structlog::Int("n", 1)});
  std::string line = out_->Take();
  // "2006/01/02 15:04:05 DEBUG now shown n=1"
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line.substr(19), " DEBUG now shown n=1\n");
  ASSERT_TRUE(ctl->SetString("warn"));
  built->logger.Info({}, "hidden again");
  EXPECT_EQ(out_->Take(), "");
}

TEST_F(LoggerTest, ApplicationLoggerTeesAndTags) {
  LoggingOptions opts{.format = "json", .http_raw_unsafe = true};
  auto sink = std::make_shared<CaptureSink>();
  auto logger = NewLogger({.config = &opts,
                           .tunnel_id = "tunnel_abc",
                           .level_control = Controller(),
                           .default_writer = out_,
                           .sink = sink,
                           .append_stop_hook = [](auto) { FAIL() << "no file, no hook"; }});
  ASSERT_TRUE(logger) << logger.error().what();
  WithComponent(*logger, "dispatcher").Info({}, "done", {structlog::Int("n", 1)});

  auto lines = JsonLines(out_->Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"],
            "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: Raw HTTP logging enabled \xE2\x80\x94 sensitive "
            "data may be exposed");
  EXPECT_FALSE(lines[0].contains("tunnel_id"));
  EXPECT_EQ(lines[1]["tunnel_id"], "tunnel_abc");
  EXPECT_EQ(lines[1]["component"], "dispatcher");

  ASSERT_EQ(sink->records.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& a : sink->records[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "tunnel_id", "component"}));
}

// Every output form shows a command attribute through the one command-line rule, whether the
// attribute comes with the record, with a derived logger or inside a group.
TEST_F(LoggerTest, CommandAttributesAreMaskedInEveryForm) {
  const std::string command =
      "srv --token T0K -H 'Authorization: Bearer B3A' --url https://u:PW9@h.example/x";
  const std::string masked = RedactCommandLine(command);
  ASSERT_EQ(masked,
            "srv --token [REDACTED] -H 'Authorization: Bearer [REDACTED]' --url "
            "https://[REDACTED]@h.example/x");
  ForEachForm(
      [&](const structlog::Logger& logger) {
        logger.Info({}, "started", {structlog::String("command", command)});
        logger.With({structlog::String("command", command)}).Info({}, "bound");
        logger.Info({}, "grouped",
                    {structlog::Group("child", {structlog::String("command", command)})});
        logger.Info({}, "other key", {structlog::String("argv", "--token KEEP7")});
      },
      [](const std::string& text) {
        for (std::string_view secret : {"T0K", "B3A", "PW9"}) {
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
        EXPECT_NE(text.find("--token [REDACTED] -H 'Authorization: Bearer [REDACTED]"),
                  std::string::npos)
            << text;
        // Only a command attribute is a command line.
        EXPECT_NE(text.find("--token KEEP7"), std::string::npos) << text;
      });
}

// issue 47: a value the rule hides in a configured command line is a literal secret of the run:
// every record's message and every string attribute (also bound with With, inside a group or
// inside an "any" value) show "[REDACTED]" in its place, in every form, whatever key it has.
TEST_F(LoggerTest, RunSecretsAreMaskedInEveryTextOfEveryRecord) {
  RegisterCommandLineSecrets("GITHUB_TOKEN=LGSEC-4417 srv --token LGSEC-4418");
  const std::string error = "start stdio command: exec: \"GITHUB_TOKEN=LGSEC-4417\": not found";
  ForEachForm(
      [&](const structlog::Logger& logger) {
        logger.Error({}, "start failed", {structlog::String("error", error)});
        logger.Info({}, "message holds LGSEC-4418 itself");
        logger.With({structlog::String("bound", "LGSEC-4418")}).Info({}, "bound");
        logger.Info({}, "grouped", {structlog::Group("g", {structlog::String("e", error)})});
        logger.Info({}, "any", {structlog::Any("doc", {{"list", {"x LGSEC-4417 y"}}})});
        logger.Info({}, "neighbour", {structlog::String("argv", "--port 8080")});
      },
      [](const std::string& text) {
        for (std::string_view secret : {"LGSEC-4417", "LGSEC-4418"}) {
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
        EXPECT_NE(text.find("GITHUB_TOKEN=[REDACTED]"), std::string::npos) << text;
        EXPECT_NE(text.find("--port 8080"), std::string::npos) << text;
      });
}

// issue 65: the credential headers a command carries are masked in that command's records,
// wherever a peer repeats them (message, attributes bound or not, groups, "any" values, JSON-
// escaped), in every form; the values stay off the run's list, and other loggers show them.
TEST_F(LoggerTest, ACommandsCredentialHeadersAreMaskedInItsRecords) {
  base::HeaderMap headers;
  headers.Add("Authorization", "Bearer HOSTBEAR-65q\"x");
  headers.Add("X-Api-Key", "HOSTXKEY-65q");
  headers.Add("X-Request-Id", "req-65-visible");
  auto creds = HeaderCredentials(headers);
  EXPECT_EQ(std::count(creds.begin(), creds.end(), "req-65-visible"), 0);
  ForEachForm(
      [&](const structlog::Logger& logger) {
        auto command = WithMaskedValues(logger, creds);
        command.Debug({}, "refused HOSTXKEY-65q");
        command.Info({}, "rpc",
                     {structlog::String("rpc_error_message",
                                        "refused Bearer HOSTBEAR-65q\"x; key HOSTXKEY-65q")});
        command.With({structlog::String("bound", "HOSTXKEY-65q")}).Info({}, "bound");
        command.Info({}, "grouped",
                     {structlog::Group("g", {structlog::String("e", "HOSTXKEY-65q")})});
        command.Info({}, "any", {structlog::Any("doc", {{"m", "HOSTBEAR-65q\"x"}})});
        command.Info({}, "id", {structlog::String("request", "req-65-visible")});
        logger.Info({}, "elsewhere HOSTXKEY-65q");
      },
      [](const std::string& text) {
        EXPECT_EQ(text.find("HOSTBEAR"), std::string::npos) << text;
        EXPECT_EQ(text.find("HOSTXKEY-65q"), text.rfind("HOSTXKEY-65q")) << text;
        EXPECT_NE(text.find("elsewhere HOSTXKEY-65q"), std::string::npos) << text;
        EXPECT_NE(text.find("req-65-visible"), std::string::npos) << text;
      });
  EXPECT_EQ(MaskRunSecrets("HOSTXKEY-65q"), "HOSTXKEY-65q");
}

// issue 75: the call's mask uses the spellings the run's list uses: one cookie of several, the
// decoded Basic password, a value percent-encoded (escapes in either case).
TEST_F(LoggerTest, Issue75ACallsCredentialHeadersInTheRunListsSpellings) {
  base::HeaderMap headers;
  headers.Add("Cookie", "a=1; session=CC75sess77; b=2");
  headers.Add("Authorization", "Basic " + base::Base64Encode("cu:CD75dec+/77"));
  headers.Add("X-Api-Key", "CX75key/+=77");
  auto creds = HeaderCredentials(headers);
  ForEachForm(
      [&](const structlog::Logger& logger) {
        WithMaskedValues(logger, creds)
            .Info({}, "rpc",
                  {structlog::String("rpc_error_message",
                                     "cookie CC75sess77; basic-decoded CD75dec+/77; pair "
                                     "cu:CD75dec+/77; key CX75key%2F%2B%3D77; lower "
                                     "CX75key%2f%2b%3d77")});
      },
      [](const std::string& text) {
        for (std::string_view shown : {"CC75", "CD75", "CX75"}) {
          EXPECT_EQ(text.find(shown), std::string::npos) << shown << " in " << text;
        }
        EXPECT_NE(text.find("cookie [REDACTED]; basic-decoded"), std::string::npos) << text;
      });
}

// issue 75: a digits-only credential logged as a number (an error's code a server wrote) is
// masked in every form; other numbers stay numbers.
TEST_F(LoggerTest, Issue75ANumberSpellingARunSecretIsMasked) {
  RegisterCredentials({"75271828"});
  ForEachForm(
      [&](const structlog::Logger& logger) {
        logger.Info({}, "rpc",
                    {structlog::Int64("rpc_error_code", 75271828),
                     structlog::Uint64("other_code", 75271828), structlog::Int64("n", 752718280),
                     structlog::Any("doc", {{"code", 75271828}})});
      },
      [](const std::string& text) {
        auto count = [&](std::string_view what) {
          size_t n = 0;
          for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
          }
          return n;
        };
        EXPECT_EQ(count("75271828"), count("752718280")) << text;
        EXPECT_NE(text.find("752718280"), std::string::npos) << text;
        EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
      });
}

// issue 53 decided: every text of every record goes through the rule and the one list of the
// run's secrets at the sink, however a later text spells the value. Generated over the value's
// source (a literal registered at load: key, URL password, header value; a value the rule hides
// in a command line, long or short) × how the value holds quotes × how a later text writes it
// (plain word, JSON-escaped, %q-escaped, both) × where it stands (message, error attribute,
// bound attribute, "any" value) × the three log forms.
TEST_F(LoggerTest, EverySpellingOfAKnownSecretIsMaskedInEveryText) {
  struct source {
    std::string name;
    std::function<void(const std::string&)> learn;
    // The program word a start failure quotes for the value.
    std::function<std::string(const std::string&)> word;
  };
  const std::vector<source> sources = {
      {"literal", [](const std::string& v) { RegisterSecrets({v}); },
       [](const std::string& v) { return "srv --upstream " + v; }},
      {"assignment",
       [](const std::string& v) { RegisterCommandLineSecrets("GITHUB_TOKEN=" + v + " srv"); },
       [](const std::string& v) { return "GITHUB_TOKEN=" + v; }},
      {"flag", [](const std::string& v) { RegisterCommandLineSecrets("srv --token '" + v + "'"); },
       [](const std::string& v) { return "srv --token " + v; }},
  };
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"plain", "PLAIN"}, {"quote", "QT\"ab"}, {"backslash", "BS\\ab"}, {"both", "Q\"B\\x"}};
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
      spellings = {
          {"word", [](const std::string& w) { return w; }},
          {"json",
           [](const std::string& w) {
             std::string d = nlohmann::json(w).dump();
             return d.substr(1, d.size() - 2);
           }},
          {"q", [](const std::string& w) { return "exec: " + base::Quote(w) + ": not found"; }},
          {"json-q", [](const std::string& w) { return nlohmann::json(base::Quote(w)).dump(); }},
      };
  int row = 0;
  for (const auto& src : sources) {
    for (const auto& [shape_name, shape] : shapes) {
      const std::string value = "SP" + std::to_string(row++) + shape + "z9z9";
      const std::string marker = "SP" + std::to_string(row - 1);
      src.learn(value);
      for (const auto& [spelling_name, spell] : spellings) {
        SCOPED_TRACE(src.name + " × " + shape_name + " × " + spelling_name);
        const std::string text = spell(src.word(value));
        ForEachForm(
            [&](const structlog::Logger& logger) {
              logger.Error({}, "start failed: " + text);
              logger.Error({}, "start failed", {structlog::String("error", text)});
              logger.With({structlog::String("cause", text)}).Info({}, "bound");
              logger.Info({}, "any", {structlog::Any("doc", {{"list", {text}}})});
            },
            [&](const std::string& out) {
              EXPECT_EQ(out.find(marker), std::string::npos) << text << " → " << out;
            });
      }
    }
  }
}

// issue 53 decided: a value the rule hides is hidden in every attribute, not only in a
// command: a short one (under the list's six bytes) quoted by an error text too.
TEST_F(LoggerTest, ShortValuesTheRuleHidesAreMaskedInEveryAttribute) {
  const std::vector<std::string> errors = {
      "exec: \"GITHUB_TOKEN=ab12\": executable file not found in $PATH",
      "exec: \"LLM_API_KEY=sk-ab\": executable file not found in $PATH",
      "exec: \"u:pw77@tcp(h:3306)/db\": no such file or directory",
  };
  for (const std::string& error : errors) {
    ForEachForm(
        [&](const structlog::Logger& logger) {
          logger.Error({}, "start failed", {structlog::String("error", error)});
          logger.Error({}, "start failed: " + error);
        },
        [&](const std::string& out) {
          for (std::string_view shown : {"ab12", "sk-ab\"", "pw77"}) {
            EXPECT_EQ(out.find(shown), std::string::npos) << shown << " in " << out;
          }
          // The text after a hidden assignment stays readable.
          if (error.find('=') != std::string::npos) {
            EXPECT_NE(out.find("\": executable file not found"), std::string::npos) << out;
          }
        });
  }
}

TEST_F(LoggerTest, EmptyTunnelIDAndFileStopHook) {
  std::string path = (dir_ / "app.log").string();
  LoggingOptions opts{.format = "struct-text", .file = path};
  std::vector<std::function<base::Status(const base::Context&)>> hooks;
  auto logger = NewLogger({.config = &opts,
                           .level_control = Controller(),
                           .append_stop_hook = [&](auto hook) { hooks.push_back(hook); }});
  ASSERT_TRUE(logger);
  ASSERT_EQ(hooks.size(), 1u);
  logger->Info({}, "running");
  EXPECT_TRUE(hooks[0](base::Context::Background()));
  EXPECT_TRUE(hooks[0](base::Context::Background()));
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("msg=running\n"), std::string::npos);
  EXPECT_EQ(text.find("tunnel_id"), std::string::npos);
}

TEST_F(LoggerTest, RequestIdentifiersInOrder) {
  LoggingOptions opts{.format = "json"};
  auto built = NewLoggerWithLevelController(&opts, out_, Controller());
  ASSERT_TRUE(built);
  base::Context ctx = tunnelctx::ContextWithSessionID(base::Context::Background(), "sess");
  ctx = tunnelctx::ContextWithShardToken(ctx, "shard-secret");
  ctx = tunnelctx::ContextWithChannel(ctx, types::Channel("main"));
  ctx = tunnelctx::ContextWithRPCRequestID(ctx, tunnelctx::RPCRequestID{int64_t{7}});
  ctx = tunnelctx::ContextWithTunnelServiceRequestID(ctx, types::TunnelServiceRequestID("ts"));
  ctx = tunnelctx::ContextWithControlPlaneCommandRequestID(ctx, types::ControlPlaneRequestID("cp"));
  ctx = tunnelctx::ContextWithRequestID(ctx, "req");
  LoggerWithContextIdentifiers(ctx, built->logger).Info(ctx, "m");
  auto text_ctx = tunnelctx::ContextWithRPCRequestID(base::Context::Background(),
                                                     tunnelctx::RPCRequestID{std::string("7")});
  LoggerWithContextIdentifiers(text_ctx, built->logger).Info(text_ctx, "m");
  LoggerWithContextIdentifiers(base::Context(), built->logger).Info({}, "m");
  EXPECT_FALSE(LoggerWithContextIdentifiers(ctx, structlog::Logger()));

  std::string text = out_->Take();
  std::istringstream in(text);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  EXPECT_NE(first.find(R"("msg":"m","request_id":"req","cmd_request_id":"cp",)"
                       R"("tunnel_request_id":"ts","rpc_request_id":7,"session_id":"sess"})"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("shard"), std::string::npos);
  EXPECT_EQ(first.find("channel"), std::string::npos);
  EXPECT_NE(second.find(R"("msg":"m","rpc_request_id":"7"})"), std::string::npos) << second;
  EXPECT_NE(third.find(R"("msg":"m"})"), std::string::npos) << third;
}

}  // namespace
}  // namespace grellix::log
