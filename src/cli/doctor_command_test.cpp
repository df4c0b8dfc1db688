/*
 * Exercises the doctor command at three levels: in process through newDoctorCommand, through its
 * pure helper functions, and as the built program run as a child process. The in-process cases go
 * through DoctorTest::Run, which supplies a map as the environment and a scratch HOME, then hands
 * back the exit status and the report for matching as JSON or text. Local servers, proxies and
 * loopback ports create the network conditions, so a check's verdict depends on a peer the test
 * controls. FirstUseBinaryTest reuses the scratch HOME but spawns the program, which lets it
 * compare doctor with run, init and profiles on the same files.
 */
#include "cli/doctor_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/subprocess.h"
#include "base/text.h"
#include "cli/exit_error.h"
#include "config/env.h"
#include "config/load.h"
#include "devstub/devstub.h"
#include "di/app.h"
#include "di/container.h"
#include "health/health.h"
#include "hostbus/hostbus.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "oauth/module.h"
#include "support/test_http_server.h"
#include "support/test_pki.h"
#include "support/test_proxy.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The prefix followed by 32 hex digits, a form the loader accepts; cases that expect tunnel_id
// PASS rely on that.
constexpr const char* kTunnel = "tunnel_0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, so a missing golden file shows up in
// expectGolden as a mismatch against the whole text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden file; GRELLIX_UPDATE_GOLDEN=1 rewrites it from what the test got.
void expectGolden(const std::string& got, const std::string& name) {
  // Golden files are read from and written to the source tree, so a rewrite is visible as a change
  // to the checked-in files.
  std::string path = std::string(GRELLIX_TEST_SOURCE_DIR) + "/src/cli/testdata/doctor/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before readFile opens it below. With the variable set the comparison therefore sees the
  // text just written.
  if (std::getenv("GRELLIX_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, readFile(path)) << name;
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed), or one held open.
struct loopbackPort {
  // -1 means that no socket is held; the destructor closes the descriptor in the other case only.
  int fd = -1;
  // In host byte order, ready for printing in Addr().
  uint16_t port = 0;
  explicit loopbackPort(bool keep_listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed structure leaves the port at 0, which asks the kernel to pick a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use ASSERT_EQ, which returns a value from the enclosing function, so a
    // failed bind is recorded and construction goes on.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // getsockname overwrites the address with the one actually bound, the single way to learn the
    // port chosen for port 0.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // When held open, nobody calls accept: the kernel still completes the TCP handshake from the
    // backlog, so a client connects and then waits for an answer that does not come. When closed,
    // a connect to the same number is refused.
    if (keep_listening) {
      ::listen(fd, 1);
    } else {
      ::close(fd);
      // Marks the descriptor as given up, so the destructor does not close a number that may by
      // then belong to another file.
      fd = -1;
    }
  }
  ~loopbackPort() {
    if (fd >= 0) ::close(fd);
  }
  // The host:port form serves both as a listen address, for the busy health port, and as the
  // authority of an MCP URL.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// A server with protected-resource metadata as readiness takes it, and 200 elsewhere.
testsupport::TestResponse servesMetadata(const testsupport::TestRequest& r) {
  testsupport::TestResponse resp;
  // rfind with position 0 is a starts-with test. It matches the root form and the form with the
  // resource path appended, such as /.well-known/oauth-protected-resource/mcp.
  if (r.target.rfind("/.well-known/oauth-protected-resource", 0) == 0) {
    resp.headers = {{"Content-Type", "application/json"}};
    resp.body = R"({"resource":"urn:grellix:test"})";
  }
  return resp;
}

// Gives each test its own home directory and a process environment free of proxy settings, plus
// the helpers that run doctor and read its report.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards it holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "grellix-doctor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // libcurl reads proxy variables from the process environment, which the map passed to Run does
    // not replace. One set on the build machine could send the loopback requests elsewhere and
    // change the verdicts.
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override { fs::remove_all(home_); }

  // What a run left behind: the exit status and the whole of standard output. Bin() also returns
  // it, with status -1 when the child could not be run.
  struct Outcome {
    int status;
    std::string out;
  };
  // Runs doctor inside the test process. The environment is taken by value because HOME is added
  // to it, and detection of the coding agent is replaced so that the result does not depend on the
  // machine.
  Outcome Run(std::vector<std::string> args, std::map<std::string, std::string, std::less<>> env,
              std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(10000)) {
    // emplace keeps an existing entry, so a caller that passes its own HOME would win over the
    // scratch directory.
    env.emplace("HOME", home_);
    std::ostringstream out, err;
    doctorOptions options;
    // Generous by default: loading the system trust store under the sanitizers on a busy
    // machine takes seconds, and only the timeout case waits for a probe to time out.
    options.probe_timeout = probe_timeout;
    // Returns the fixture's current quarn_, so a test sets that field before calling Run to choose
    // what is detected.
    options.detect_quarn = [this](const EnvLookup&) { return quarn_; };
    auto cmd = newDoctorCommand(config::MapEnv(env), out, err, options);
    cmd->SetArgs(std::move(args));
    // Turns the command's result into the number the process would exit with: 0 for a good report
    // and 2 for a failing one in these tests.
    int status = exitStatus(cmd->ExecuteContext(base::Context::Background()));
    // Problems belong in the report on standard output, so even a failing run must leave the error
    // stream empty. Being here, the rule is checked in each case that uses Run.
    EXPECT_EQ(err.str(), "");
    return {status, out.str()};
  }
  // "id STATUS" per check.
  static std::vector<std::string> Sequence(const std::string& json_text) {
    std::vector<std::string> seq;
    // Text that is not JSON makes parse throw, which GoogleTest reports as a failure of the
    // running test.
    auto doc = nlohmann::json::parse(json_text);
    for (const auto& c : doc["checks"]) {
      seq.push_back(c["id"].get<std::string>() + " " + c["status"].get<std::string>());
    }
    return seq;
  }
  // Puts the file where --profile looks by default under the scratch HOME and returns its path. An
  // existing profile of the same name is overwritten, which lets a loop reuse one name.
  std::string WriteProfile(const std::string& name, const std::string& text) {
    std::string path = home_ + "/.config/grellix/" + name + ".yaml";
    fs::create_directories(fs::path(path).parent_path());
    // The temporary closes at the end of the statement, so the content is on disk before doctor
    // reads it.
    std::ofstream(path) << text;
    return path;
  }

  // The scratch directory of this test, removed with its contents in TearDown.
  std::string home_;
  // Default-constructed it stands for nothing detected, which the reports show as quarn_plugin
  // SKIP.
  quarnplugin::Detection quarn_;
};

// These four entries stand together in this order in the expected sequences, also when the
// configuration fails to load. They come after the last configuration check and before the target
// checks.
const std::vector<std::string> kWeb = {"tunnels_management_url PASS", "runtime_api_keys_url PASS",
                                       "admin_api_keys_url PASS",
                                       "pellora_connector_settings_url PASS"};

// Flattens the groups in order, so an expected sequence can be put together from shared runs such
// as kWeb.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using Env = std::map<std::string, std::string, std::less<>>;
// The smallest environment that loads completely with an HTTP target. Health port 0 has the
// listener check bind a free port, so tests running side by side do not collide. Cases derive from
// it by erasing or replacing a single variable.
Env baseEnv(std::string mcp_url) {
  return {{"CONTROL_PLANE_TUNNEL_ID", kTunnel},
          {"CONTROL_PLANE_API_KEY", "key-1"},
          {"MCP_SERVER_URL", std::move(mcp_url)},
          {"HEALTH_LISTEN_ADDR", "127.0.0.1:0"}};
}

// Pins the full ordered list of checks and the exit status for each kind of configuration. A check
// that is absent from a list is as much part of the expectation as one that is SKIP.
TEST_F(DoctorTest, ConfigurationSituations) {
  auto stub = devstub::startDevMCPStub("127.0.0.1:0", "", "");
  ASSERT_TRUE(stub) << stub.error().what();
  // The closed port yields a refused connection; the busy one stays bound until the test ends, so
  // the health listener cannot take it.
  loopbackPort closed(false), busy(true);
  // Answers 404 to each path, including the metadata candidates, like a server that does not offer
  // OAuth.
  auto not_found = testsupport::TestHttpServer::Start([](const testsupport::TestRequest&) {
    testsupport::TestResponse r;
    r.status = 404;
    r.body = "404 page not found";
    return r;
  });
  // Answers 401 to each path: reachable over HTTP, but its metadata answer is not a document.
  auto refusing = testsupport::TestHttpServer::Start([](const testsupport::TestRequest&) {
    testsupport::TestResponse r;
    r.status = 401;
    r.body = "unauthorized";
    return r;
  });
  // The file is valid YAML but holds a key the configuration does not know, so loading it fails
  // rather than parsing the text.
  WriteProfile("broken", "control_plane:\n  nope: 1\n");
  Env stub_env = baseEnv((*stub)->MCPURL());
  Env no_key = stub_env;
  no_key.erase("CONTROL_PLANE_API_KEY");
  Env no_tunnel = stub_env;
  no_tunnel.erase("CONTROL_PLANE_TUNNEL_ID");
  Env no_mcp = stub_env;
  no_mcp.erase("MCP_SERVER_URL");
  Env stdio_env = stub_env;
  // With the URL gone, the command set on the next line is the main target's only source.
  stdio_env.erase("MCP_SERVER_URL");
  stdio_env["MCP_COMMAND"] = "sh -c 'exec cat'";
  Env stdio_missing = stdio_env;
  // The command line still parses, so mcp_target passes; what fails is finding the executable.
  stdio_missing["MCP_COMMAND"] = "grellix-no-such-tool";
  Env busy_env = stub_env;
  busy_env["HEALTH_LISTEN_ADDR"] = busy.Addr();
  Env ftp_env = stub_env;
  ftp_env["CONTROL_PLANE_BASE_URL"] = "ftp://x";
  WriteProfile("ftp", "control_plane:\n  base_url: ftp://x\n");

  // The four checks that precede the web links once the configuration has loaded in full.
  const std::vector<std::string> loaded = {"config_source PASS", "profile_load PASS",
                                           "tunnel_id PASS", "control_plane_api_key PASS"};
  // Builds the sequence for an HTTP target that loaded. Only reachability and metadata vary
  // between those rows, so they are the two parameters.
  auto http = [&](std::string reach, std::string oauth) {
    return concat({loaded,
                   kWeb,
                   {"mcp_target PASS", "mcp_server_reachable " + reach, "oauth_metadata " + oauth,
                    "health_listener PASS", "ui PASS", "quarn_plugin SKIP"}});
  };
  struct Case {
    std::string label;
    std::vector<std::string> args;
    Env env;
    // The exact sequence, compared for order as well as content.
    std::vector<std::string> want;
    int status;
  };
  // Three shapes occur. A source conflict or a missing file ends the report after the web links. A
  // file that was read but whose configuration is refused adds quarn_plugin. A configuration that
  // loads goes on to the target, network and listener checks. With a refused tunnel ID, for
  // example, neither an API key nor a target check appears, since loading stops at the first
  // error.
  const Case cases[] = {
      {"both sources",
       {"--config", "x.yaml", "--profile", "p"},
       stub_env,
       concat({{"config_source FAIL"}, kWeb}),
       2},
      {"missing profile",
       {"--profile", "missing"},
       stub_env,
       concat({{"config_source PASS", "profile_load FAIL"}, kWeb}),
       2},
      {"no tunnel",
       {},
       no_tunnel,
       concat({{"config_source PASS", "profile_load PASS", "tunnel_id FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"no key",
       {},
       no_key,
       concat({{"config_source PASS", "profile_load PASS", "control_plane_api_key FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"bad base url",
       {"--control-plane.base-url", "ftp://"},
       stub_env,
       concat({{"config_source PASS", "profile_load PASS", "control_plane_base_url FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      // issue 38: a scheme the agent cannot use fails the check, from the flag, the variable
      // and a profile alike.
      {"base url of another scheme",
       {"--control-plane.base-url", "htps://api.example.com"},
       stub_env,
       concat({{"config_source PASS", "profile_load PASS", "control_plane_base_url FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"base url of another scheme from the variable",
       {},
       ftp_env,
       concat({{"config_source PASS", "profile_load PASS", "control_plane_base_url FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"base url of another scheme in the profile",
       {"--profile", "ftp"},
       stub_env,
       concat({{"config_source PASS", "profile_load PASS", "control_plane_base_url FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"no main binding",
       {},
       no_mcp,
       concat({{"config_source PASS", "profile_load PASS", "mcp_target FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"profile does not parse",
       {"--profile", "broken"},
       stub_env,
       // issue 67: one line for the file, not a PASS and then a FAIL.
       concat({{"config_source PASS", "profile_load FAIL"}, kWeb, {"quarn_plugin SKIP"}}),
       2},
      {"other problem",
       {"--log.level", "loud"},
       stub_env,
       concat({{"config_source PASS", "profile_load PASS", "config_validation FAIL"},
               kWeb,
               {"quarn_plugin SKIP"}}),
       2},
      {"stub", {}, stub_env, http("PASS", "PASS"), 0},
      {"closed port", {}, baseEnv("http://" + closed.Addr() + "/mcp"), http("FAIL", "FAIL"), 2},
      // issue 67: a 404 on every candidate leaves discovery optional, as readiness says.
      {"404 everywhere", {}, baseEnv(not_found->Url("/mcp")), http("PASS", "PASS"), 0},
      {"401 from the metadata", {}, baseEnv(refusing->Url("/mcp")), http("PASS", "FAIL"), 2},
      {"stdio",
       {},
       stdio_env,
       concat({loaded,
               kWeb,
               {"mcp_target PASS", "mcp_command_executable PASS", "mcp_server_reachable SKIP",
                "oauth_metadata SKIP", "health_listener PASS", "ui PASS", "quarn_plugin SKIP"}}),
       0},
      {"stdio missing",
       {},
       stdio_missing,
       concat({loaded,
               kWeb,
               {"mcp_target PASS", "mcp_command_executable FAIL", "mcp_server_reachable SKIP",
                "oauth_metadata SKIP", "health_listener PASS", "ui PASS", "quarn_plugin SKIP"}}),
       2},
      {"busy health port",
       {},
       busy_env,
       concat({loaded,
               kWeb,
               {"mcp_target PASS", "mcp_server_reachable PASS", "oauth_metadata PASS",
                "health_listener FAIL", "ui SKIP", "quarn_plugin SKIP"}}),
       2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The sequences are read from the JSON form; the text form is checked after the loop.
    args.push_back("--json");
    auto o = Run(args, c.env);
    EXPECT_EQ(o.status, c.status) << c.label << "\n" << o.out;
    EXPECT_EQ(Sequence(o.out), c.want) << c.label << "\n" << o.out;
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["result"], c.status == 0 ? "ok" : "fail") << c.label;
    // The two members exclude each other: a good report names the next command and a failing one
    // names the checks that failed.
    EXPECT_EQ(doc.contains("next"), c.status == 0) << c.label;
    EXPECT_EQ(doc.contains("failed_checks"), c.status != 0) << c.label;
  }

  // Details the sequences do not show.
  size_t seen = not_found->Requests().size();
  auto text = Run({}, baseEnv(not_found->Url("/mcp"))).out;
  // A 404 still proves that an HTTP server answered, so reachability passes. The ids are padded to
  // a column of 25: mcp_server_reachable is 20 characters and gets 5 blanks, oauth_metadata is 14
  // and gets 11.
  EXPECT_THAT(text, HasSubstr("CHECK mcp_server_reachable     PASS HTTP 404 from " +
                              not_found->Url("/mcp") + "\n"));
  EXPECT_THAT(text, HasSubstr("CHECK oauth_metadata           PASS no protected-resource "
                              "metadata; OAuth discovery is optional for this server\n"));
  EXPECT_THAT(text, HasSubstr("\nRESULT ok\n"));
  std::vector<std::string> metadata_targets;
  auto requests = not_found->Requests();
  // Starts at the count taken before the last run, because the table above has already sent
  // requests to the same server.
  for (size_t i = seen; i < requests.size(); ++i) {
    // Leaves out the reachability request to /mcp, so that just the metadata candidates are
    // compared.
    if (requests[i].target.find("/.well-known/") == 0) {
      metadata_targets.push_back(requests[i].target);
    }
  }
  // Every candidate readiness asks, in its order, once.
  EXPECT_EQ(metadata_targets, (std::vector<std::string>{"/.well-known/oauth-protected-resource/mcp",
                                                        "/.well-known/oauth-protected-resource"}));

  // A refusal is said in readiness's words, with the answers it had as evidence.
  auto refused_text = Run({}, baseEnv(refusing->Url("/mcp"))).out;
  // The 401 body is plain text, so reading it as metadata ends in a decode error, and the message
  // names the first candidate URL.
  EXPECT_THAT(
      refused_text,
      HasSubstr("CHECK oauth_metadata           FAIL oauth discovery invalid metadata from " +
                refusing->Url("/.well-known/oauth-protected-resource/mcp") + ": decode "));
  // Matches the summary lines together, so their order and the absence of lines between them are
  // checked too.
  EXPECT_THAT(refused_text,
              HasSubstr("\nRESULT fail\nFAILED_CHECKS oauth_metadata\nEXIT_CODE 2\n"));
  // With --explain a check becomes a block: the id is followed by three blanks instead of column
  // padding, then by the reason, the evidence and the next steps.
  auto explained = Run({"--explain"}, baseEnv(refusing->Url("/mcp"))).out;
  EXPECT_THAT(explained,
              HasSubstr("\nCHECK oauth_metadata   FAIL\nWhy this matters:\n  HTTP MCP servers"));
  // The evidence starts with the raw HTTP status and is followed by the words /readyz would use,
  // so an operator can match both against a running agent.
  EXPECT_THAT(explained, HasSubstr("\nEvidence:\n  - HTTP 401 from " +
                                   refusing->Url("/.well-known/oauth-protected-resource/mcp") +
                                   "\n  - /readyz: oauth discovery failed: oauth discovery invalid "
                                   "metadata from "));
  EXPECT_THAT(explained, HasSubstr("\nWhat to do next:\n  1. verify the MCP server exposes GET "
                                   "/.well-known/oauth-protected-resource/mcp with a JSON "
                                   "document naming its resource"));

  // The connection error is passed on in the summary, with the address that was dialled.
  auto closed_text = Run({}, baseEnv("http://" + closed.Addr() + "/mcp")).out;
  EXPECT_THAT(closed_text, HasSubstr("CHECK mcp_server_reachable     FAIL dial tcp " +
                                     closed.Addr() + ": connect: connection refused\n"));
  // Go's Hostname and Port: an IPv6 literal without a port dials the scheme's port.
  auto v6 = Run({"--json"}, baseEnv("https://[::1]/mcp"));
  // The URL has no port, so 443 comes from the https scheme, and the brackets are kept around the
  // IPv6 address. The match stops before the reason, which differs between machines with and
  // without IPv6.
  EXPECT_THAT(v6.out, HasSubstr("dial tcp [::1]:443: "));

  auto missing = Run({"--json", "--profile", "missing"}, stub_env);
  auto doc = nlohmann::json::parse(missing.out);
  std::string path = home_ + "/.config/grellix/missing.yaml";
  // Index 0 is config_source and index 1 is profile_load. The first passes because a source could
  // be chosen; the second carries the path that was looked up.
  EXPECT_EQ(doc["checks"][0]["summary"], "profile: missing");
  EXPECT_EQ(doc["checks"][1]["evidence"][0], path);
  EXPECT_EQ(doc["checks"][1]["next"][0], "ensure " + path + " exists and is readable");
  auto both = Run({"--config", "x.yaml", "--profile", "p"}, stub_env);
  // config_source is the first check, so its line opens the report.
  EXPECT_THAT(both.out, StartsWith("CHECK config_source            FAIL --config and --profile "
                                   "are mutually exclusive\n"));
  EXPECT_THAT(both.out, HasSubstr("\nFAILED_CHECKS config_source\n"));
}

// issue 35: doctor reads a profile's binding from its fields, as run does: a comma inside one
// value never adds a key, and a block scalar's final line feed is trimmed.
TEST_F(DoctorTest, ProfileBindingValuesKeepTheirCommas) {
  // Gives the status and summary of mcp_target in one string. The answer is "none" when loading
  // ended before that check, which makes the mismatch readable.
  auto target = [](const std::string& json_text) {
    const auto doc = nlohmann::json::parse(json_text);
    for (const auto& c : doc["checks"]) {
      if (c["id"] == "mcp_target")
        return c["status"].get<std::string>() + " " + c["summary"].get<std::string>();
    }
    return std::string("none");
  };
  // Ends with an open mcp mapping, so a case continues it with lines indented by two blanks. The
  // last case closes it by starting new top-level keys.
  const std::string head = "control_plane:\n  tunnel_id: " + std::string(kTunnel) +
                           "\n  api_key: env:CONTROL_PLANE_API_KEY\nhealth:\n  listen_addr: "
                           "127.0.0.1:0\nmcp:\n";
  // In a comma-separated binding flag, the text ",url=" would begin another field; here it sits
  // inside one YAML value. The first row must keep port 1 and /mcp as its target, not /other. In
  // the second row the comma and what follows stay part of the URL.
  const std::pair<std::string, std::string> cases[] = {
      {"  server_urls:\n    - url: http://127.0.0.1:1/mcp\n      http_proxy: "
       "\"http://127.0.0.1:9/,url=http://127.0.0.1:1/other\"\n",
       "PASS http://127.0.0.1:1/mcp"},
      {"  server_urls:\n    - url: \"http://127.0.0.1:1/mcp,channel=side\"\n",
       "PASS http://127.0.0.1:1/mcp,channel=side"},
      {"  server_urls:\n    - url: >\n        http://127.0.0.1:1/mcp\n",
       "PASS http://127.0.0.1:1/mcp"},
      // issue 38: the other lists, maps and string fields load as run loads them.
      {"  server_urls:\n    - url: http://127.0.0.1:1/mcp\nharpoon:\n  targets:\n"
       "    - label: items\n      url: https://items.internal\n"
       "      description: Orders, invoices and refunds; read-only\n"
       "  hosts_include_regex: ['^a;b$']\nlog:\n  level: |\n    info\n",
       "PASS http://127.0.0.1:1/mcp"},
  };
  for (const auto& [mcp, want] : cases) {
    // Rewrites the same profile for each row; opening the stream truncates what the row before it
    // left.
    WriteProfile("c", head + mcp);
    // The map holds nothing but the key, so the target can come from the profile alone.
    auto o = Run({"--json", "--profile", "c"}, {{"CONTROL_PLANE_API_KEY", "key-1"}});
    EXPECT_EQ(target(o.out), want) << mcp << o.out;
  }
}

// issue 41: a header the HTTP layer would not send, or a control byte in a file string, fails
// doctor as it fails run, naming the setting, from every source.
TEST_F(DoctorTest, UnsendableHeadersAndControlBytesFail) {
  // Nothing needs to listen at this address, because each row is refused while the configuration
  // loads, before a probe could start.
  Env env = baseEnv("http://127.0.0.1:1/mcp");
  // Writes a file directly in the home directory, outside the profile directory, for use with
  // --config.
  auto file = [&](const std::string& name, const std::string& yaml) {
    std::string path = home_ + "/" + name + ".yaml";
    std::ofstream(path) << yaml;
    return path;
  };
  struct Case {
    std::vector<std::string> args;
    Env env;
    // The id of the one check that must fail and a piece of its summary.
    std::string check, summary;
  };
  const std::string headers = "control_plane:\n  extra_headers:\n";
  Env bad_variable = env;
  // Here the C++ compiler produces the control byte itself. The file rows below write the escape
  // with a doubled backslash instead, so it is the YAML reader that turns it into the byte.
  bad_variable["CONTROL_PLANE_EXTRA_HEADERS"] = "X-N: a\x01";
  // In a double-quoted YAML string \0 is a null byte. Cut off at that point, the value would look
  // like an ordinary path, so the whole string has to be examined.
  std::string nul = file("nul", "health:\n  url_file: \"" + home_ + "/url.txt\\0evil\"\n");
  // Control bytes in a file are found while it is read and fail profile_load. A bad header name,
  // or a control byte from a variable, is found later and fails config_validation. The message
  // quotes the header up to its first blank: "X-Bad: y" is shown as "X-Bad:" and "X Bad" as "X".
  const Case cases[] = {
      {{"--config", file("colon", headers + "    \"X-Bad: y\": v\n")},
       env,
       "config_validation",
       "invalid header \"X-Bad:\" in control_plane.extra_headers: the name is not an HTTP token"},
      {{"--config", file("space", headers + "    X Bad: v\n")},
       env,
       "config_validation",
       "invalid header \"X\" in control_plane.extra_headers: the name is not an HTTP token"},
      {{"--control-plane.extra-headers", "X Bad: v"},
       env,
       "config_validation",
       "invalid header \"X\" in --control-plane.extra-headers: the name is not an HTTP token"},
      {{},
       bad_variable,
       "config_validation",
       "invalid header \"X-N\" in CONTROL_PLANE_EXTRA_HEADERS: the value holds a control "
       "character"},
      {{"--config", file("ctl", headers + "    X-N: \"a\\x01b\"\n")},
       env,
       "profile_load",
       "control_plane.extra_headers must not contain the control character 0x01"},
      {{"--config", nul}, env, "profile_load", "health.url_file must not contain the control"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> a = c.args;
    a.push_back("--json");
    auto o = Run(a, c.env);
    EXPECT_EQ(o.status, 2) << c.summary;
    auto doc = nlohmann::json::parse(o.out);
    // Comparing the whole list shows that the one setting does not make other checks fail as well.
    EXPECT_EQ(doc["failed_checks"], nlohmann::json::array({c.check})) << o.out;
    std::string failed;
    for (const auto& check : doc["checks"]) {
      // With a single failing check, as asserted above, this is that check's summary.
      if (check["status"] == "FAIL") failed = check["summary"].get<std::string>();
    }
    EXPECT_THAT(failed, HasSubstr(c.summary)) << o.out;
  }
}

// The server's certificate comes from a private test authority, so the probes can succeed only if
// the ca_bundle named in the profile reaches the client they use.
TEST_F(DoctorTest, HTTPSTargetTrustedThroughTheProfileBundle) {
  auto pki = testsupport::NewTestPki();
  testsupport::TestServerOptions tls;
  tls.cert_pem = pki.server.cert;
  tls.key_pem = pki.server.key;
  auto server = testsupport::TestHttpServer::Start(servesMetadata, tls);
  std::string ca = home_ + "/ca.pem";
  // The bundle has to be closed before doctor reads it; the temporary stream ends with this
  // statement.
  std::ofstream(ca) << pki.ca.CertPem();
  // The key is a reference to an environment variable, resolved from the map given to Run; the
  // other settings come from the file.
  WriteProfile("tls", "control_plane:\n  tunnel_id: " + std::string(kTunnel) +
                          "\n  api_key: env:CONTROL_PLANE_API_KEY\nca_bundle: " + ca +
                          "\nhealth:\n  listen_addr: 127.0.0.1:0\nmcp:\n  server_urls:\n    - "
                          "channel: main\n      url: " +
                          server->Url("/mcp") + "\n");
  auto o = Run({"--json", "--profile", "tls"}, {{"CONTROL_PLANE_API_KEY", "key-1"}});
  EXPECT_EQ(o.status, 0) << o.out;
  // The path form answers with metadata at once, so that URL is the one named in the summary.
  EXPECT_THAT(o.out, HasSubstr("\"summary\": \"HTTP 200 from " +
                               server->Url("/.well-known/oauth-protected-resource/mcp")));
}

// issue 32 decided: the selected file is read once, bounded, and its bytes go to the loader.
TEST_F(DoctorTest, SourcesAreReadOnce) {
  auto stub = devstub::startDevMCPStub("127.0.0.1:0", "", "");
  ASSERT_TRUE(stub) << stub.error().what();
  Env env = baseEnv((*stub)->MCPURL());
  // Without the variable, the listen address can come only from the piped file, so the ephemeral
  // bind checked below proves that its bytes reached the loader.
  env.erase("HEALTH_LISTEN_ADDR");
  auto checks = [](const std::string& json_text) {
    return nlohmann::json::parse(json_text)["checks"];
  };

  // A pipe, as `doctor --config <(cat x.yaml)` gives one: read once, loaded as run loads it.
  int p[2];
  // A pipe's data is consumed by reading. If doctor read its source a second time it would get an
  // empty configuration, and the expectations below would fail.
  ASSERT_EQ(::pipe(p), 0);
  const std::string text = "health:\n  listen_addr: 127.0.0.1:0\n";
  // The text is far smaller than a pipe's buffer, so the write completes although nobody is
  // reading yet. Closing the write end afterwards is what gives the reader its end of file.
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // Run works inside this process, so the descriptor number is valid when doctor opens the path.
  std::string fd_path = "/dev/fd/" + std::to_string(p[0]);
  auto piped = Run({"--json", "--config", fd_path}, env);
  ::close(p[0]);
  EXPECT_EQ(piped.status, 0) << piped.out;
  // The summary shows the path as the user gave it.
  EXPECT_EQ(checks(piped.out)[1]["summary"], fd_path);
  EXPECT_THAT(piped.out, HasSubstr("\"summary\": \"ephemeral bind ok on "));

  // A FIFO without a writer ends at once and says so (issue 35).
  std::string fifo = home_ + "/cfg.fifo";
  // A plain blocking open of a FIFO for reading waits until a writer appears, so a loader that
  // used one would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto silent = Run({"--json", "--config", fifo}, env);
  EXPECT_EQ(silent.status, 2);
  // quarn_plugin is missing, as for a profile that does not exist: the source could not be read at
  // all.
  EXPECT_EQ(Sequence(silent.out), concat({{"config_source PASS", "profile_load FAIL"}, kWeb}));
  EXPECT_EQ(checks(silent.out)[1]["summary"], "read " + fifo + ": no writer and no data");

  // A device is refused with its path named.
  auto zero = Run({"--json", "--config", "/dev/zero"}, env);
  // /dev/zero has no end of file, so the refusal has to rest on the kind of file rather than on
  // reading it through.
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(Sequence(zero.out), concat({{"config_source PASS", "profile_load FAIL"}, kWeb}));
  EXPECT_EQ(checks(zero.out)[1]["summary"], "read /dev/zero: is a device, not a file");
}

// issue 32 decided: an empty port binds an ephemeral one, as run's listener does.
TEST_F(DoctorTest, EmptyPortIsEphemeral) {
  // A stdio target keeps network probes out of the test, which leaves the listen address with its
  // empty port as the point of interest.
  Env env = {{"CONTROL_PLANE_TUNNEL_ID", kTunnel},
             {"CONTROL_PLANE_API_KEY", "key-1"},
             {"MCP_COMMAND", "sh -c 'exec cat'"},
             {"HEALTH_LISTEN_ADDR", "127.0.0.1:"}};
  auto o = Run({}, env);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, HasSubstr("CHECK health_listener          PASS ephemeral bind ok on "
                               "http://127.0.0.1:"));
  // The port bound by the check is not the one a later run would get, so the ui line speaks of an
  // ephemeral port instead of a fixed address.
  EXPECT_THAT(o.out, HasSubstr("CHECK ui                       PASS ephemeral port; "));
}

// issue 32 decided: the loader's own key-reference errors are key problems.
TEST_F(DoctorTest, KeyReferenceErrorsMapToTheKeyCheck) {
  Env env = baseEnv("http://127.0.0.1:1/mcp");
  // With the variable gone, the reference in each row is the sole source of the key.
  env.erase("CONTROL_PLANE_API_KEY");
  WriteProfile("key", "control_plane:\n  api_key: file:/nonexistent/k\n");
  // The rows cover a variable that is not set, a file that does not exist, a device, and a
  // reference inside a profile, whose error is prefixed with the field's name.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--control-plane.api-key", "env:MISSING_X"},
       "environment variable MISSING_X referenced by --control-plane.api-key is not set"},
      {{"--control-plane.api-key", "file:/nonexistent/k"},
       "read control-plane api key file /nonexistent/k: open /nonexistent/k: no such file or "
       "directory"},
      {{"--control-plane.api-key", "file:/dev/zero"},
       "read control-plane api key file /dev/zero: read /dev/zero: is a device, not a file"},
      {{"--profile", "key"}, "invalid control_plane.api_key: read control-plane api key file"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> a = args;
    a.push_back("--json");
    auto o = Run(a, env);
    EXPECT_EQ(o.status, 2) << want;
    auto doc = nlohmann::json::parse(o.out);
    EXPECT_EQ(doc["failed_checks"], nlohmann::json::array({"control_plane_api_key"})) << o.out;
    // Index 2 follows config_source and profile_load. The tunnel ID was accepted, but it gets no
    // line of its own when the key is what stops the loading.
    EXPECT_THAT(doc["checks"][2]["summary"].get<std::string>(), HasSubstr(want));
  }
}

// issue 65: doctor's own advice is no value to mask: its placeholder and its reference read as
// written, with --json and --explain alike.
TEST_F(DoctorTest, TheKeyAdviceReadsAsWritten) {
  Env env = baseEnv("http://127.0.0.1:1/mcp");
  env.erase("CONTROL_PLANE_API_KEY");
  auto o = Run({"--json"}, env);
  EXPECT_EQ(o.status, 2) << o.out;
  auto doc = nlohmann::json::parse(o.out);
  // Serialising the whole document lets one search cover the summaries, evidence and next steps.
  const std::string text = doc.dump();
  EXPECT_THAT(text, HasSubstr("export CONTROL_PLANE_API_KEY=..."));
  EXPECT_THAT(text, HasSubstr("`export CONTROL_PLANE_API_KEY=$YOUR_EXISTING_TUNNEL_KEY_ENV`"));
  // The advice has the shape of a credential assignment, NAME_KEY=value, which masking applied to
  // the finished report would replace.
  EXPECT_EQ(text.find("[REDACTED]"), std::string::npos) << text;
  auto explained = Run({"--explain"}, env);
  EXPECT_THAT(explained.out, HasSubstr("export CONTROL_PLANE_API_KEY=...\n"));
  EXPECT_THAT(explained.out,
              HasSubstr("`export CONTROL_PLANE_API_KEY=$YOUR_EXISTING_TUNNEL_KEY_ENV`"));
  EXPECT_EQ(explained.out.find("[REDACTED]"), std::string::npos) << explained.out;
}

// issue 32 decided: NEXT finds the same profile when it lives in another directory, and is
// quoted for a shell.
TEST_F(DoctorTest, NextNamesTheProfileDirectory) {
  // The configuration is complete without a profile, so the profile matters here only for the
  // command that NEXT prints.
  Env env = {{"CONTROL_PLANE_TUNNEL_ID", kTunnel},
             {"CONTROL_PLANE_API_KEY", "key-1"},
             {"MCP_COMMAND", "sh -c 'exec cat'"},
             {"HEALTH_LISTEN_ADDR", "127.0.0.1:0"}};
  // The blank in the name is deliberate: without it the shell-quoted and the plain form would look
  // the same.
  std::string dir = home_ + "/my profiles";
  fs::create_directories(dir);
  std::ofstream(dir + "/p.yaml") << "log:\n  level: info\n";
  auto o = Run({"--profile", "p", "--profile-dir", dir}, env);
  EXPECT_EQ(o.status, 0) << o.out;
  // The text form is meant to be pasted into a shell, so the directory stands in single quotes.
  EXPECT_THAT(
      o.out, ::testing::EndsWith("\nNEXT   grellix run --profile p --profile-dir '" + dir + "'\n"));
  auto json =
      nlohmann::json::parse(Run({"--json", "--profile", "p", "--profile-dir", dir}, env).out);
  // The JSON member joins the words with blanks and leaves out the quotes, so here it differs from
  // the NEXT line.
  EXPECT_EQ(json["next"], "grellix run --profile p --profile-dir " + dir);
  // The default directory needs no flag.
  WriteProfile("q", "log:\n  level: info\n");
  // The default directory is passed explicitly, yet NEXT leaves it out, because --profile alone
  // finds the same file.
  auto q = Run({"--profile", "q", "--profile-dir", home_ + "/.config/grellix"}, env);
  EXPECT_THAT(q.out, ::testing::EndsWith("\nNEXT   grellix run --profile q\n"));
}

// The probes build the client run builds: the binding's proxy and client certificate.
TEST_F(DoctorTest, ProbesUseTheBindingsProxyAndClientCertificate) {
  auto stub = devstub::startDevMCPStub("127.0.0.1:0", "", "");
  ASSERT_TRUE(stub) << stub.error().what();
  auto proxy = testsupport::TestProxy::Start();
  // The binding is written as comma-separated fields, the form that can carry a proxy along with
  // the URL.
  auto via_proxy = Run(
      {"--json"}, baseEnv("channel=main,url=" + (*stub)->MCPURL() + ",http-proxy=" + proxy->Url()));
  EXPECT_EQ(via_proxy.status, 0) << via_proxy.out;
  std::vector<std::string> targets;
  for (const auto& r : proxy->Records()) targets.push_back(r.method + " " + r.target);
  // A plain HTTP request through a proxy carries the absolute URL in its request line, so the
  // recorded targets are full URLs. Seeing both of them shows that the reachability and the
  // metadata probes took the proxy.
  EXPECT_THAT(targets, ::testing::Contains("GET " + (*stub)->MCPURL()));
  EXPECT_THAT(targets, ::testing::Contains("GET " + (*stub)->ProtectedResourceMetadataURL()));

  auto pki = testsupport::NewTestPki();
  testsupport::TestServerOptions tls;
  tls.cert_pem = pki.server.cert;
  tls.key_pem = pki.server.key;
  // Naming a client authority makes the server ask for a certificate issued by it.
  tls.client_ca_pem = pki.ca.CertPem();
  auto server = testsupport::TestHttpServer::Start(servesMetadata, tls);
  // The binding and the CA variable take file paths, so the generated PEM texts are first written
  // into the scratch home.
  std::string ca = home_ + "/ca.pem", cert = home_ + "/c.pem", key = home_ + "/k.pem";
  std::ofstream(ca) << pki.ca.CertPem();
  std::ofstream(cert) << pki.client.cert;
  std::ofstream(key) << pki.client.key;
  Env mtls = baseEnv("channel=main,url=" + server->Url("/mcp") + ",client-cert=" + cert +
                     ",client-key=" + key);
  mtls["CA_BUNDLE"] = ca;
  auto with_cert = Run({"--json"}, mtls);
  EXPECT_EQ(with_cert.status, 0) << with_cert.out;
  EXPECT_THAT(with_cert.out, HasSubstr("\"summary\": \"HTTP 200 from " +
                                       server->Url("/.well-known/oauth-protected-resource/mcp")));
  // Without the certificate the server refuses the handshake.
  Env no_cert = baseEnv(server->Url("/mcp"));
  // The bundle is still given, so that the missing client certificate, and not trust in the
  // server, is the cause of the failure.
  no_cert["CA_BUNDLE"] = ca;
  auto refused = Run({"--json"}, no_cert);
  EXPECT_EQ(refused.status, 2) << refused.out;
  // Only the metadata failure is pinned; the list may hold other checks too.
  EXPECT_THAT(nlohmann::json::parse(refused.out)["failed_checks"],
              ::testing::Contains("oauth_metadata"));
}

// issue 67: reachability goes the way run's requests go. Through a proxy that is dead, closes,
// stays silent or refuses (a 407 or 403 of its own, or a failed CONNECT) the check fails in the
// proxy's words and nothing is dialled around it; an HTTPS server run cannot verify fails too.
TEST_F(DoctorTest, ReachabilityGoesTheWayRunGoes) {
  // Crosses six proxy behaviours with two schemes and two ways of naming the proxy, 24 runs in
  // all, and then tries servers directly.
  auto pki = testsupport::NewTestPki();
  std::string ca = home_ + "/ca.pem";
  std::ofstream(ca) << pki.ca.CertPem();
  auto ok = servesMetadata;
  auto plain = testsupport::TestHttpServer::Start(ok);
  testsupport::TestServerOptions tls;
  tls.cert_pem = pki.server.cert;
  tls.key_pem = pki.server.key;
  auto secure = testsupport::TestHttpServer::Start(ok, tls);

  struct Behaviour {
    std::string label;
    std::optional<testsupport::ProxyScript> script;  // none: nothing listens at the proxy
    std::string want;                                // in the summary
  };
  // A complete raw reply. The zero Content-Length tells the client that no body follows, so it
  // does not wait for one.
  const std::string reply407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
      "realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
  const std::string reply403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  const std::vector<Behaviour> behaviours = {
      {"tunnels", testsupport::ProxyScript::Tunnel(), "HTTP 200 from "},
      {"dead", std::nullopt, "did not carry the request to "},
      {"closes", testsupport::ProxyScript::Close(), "did not carry the request to "},
      {"silent", testsupport::ProxyScript::Silence(), "did not carry the request to "},
      {"407", testsupport::ProxyScript::Reply(reply407), "407"},
      {"403", testsupport::ProxyScript::Reply(reply403), "403"},
  };
  for (const auto& b : behaviours) {
    for (bool https : {false, true}) {
      for (bool by_flag : {false, true}) {
        const auto& server = https ? secure : plain;
        std::unique_ptr<testsupport::TestProxy> proxy;
        // The address starts as a port that refuses connections, which is the dead proxy; it is
        // replaced below when a scripted proxy is started.
        std::string proxy_url = "http://127.0.0.1:" + std::to_string(testsupport::RefusedPort());
        if (b.script) {
          testsupport::TestProxyOptions o;
          // Copied so that the handler owns its script. The scheme decides which handler gets it:
          // HTTPS passes a proxy through CONNECT, plain HTTP as a forwarded request.
          auto script = *b.script;
          (https ? o.script : o.plain_script) = [script](const testsupport::ProxyRecord&) {
            return script;
          };
          proxy = testsupport::TestProxy::Start(o);
          proxy_url = proxy->Url();
        }
        const std::string label = b.label + (https ? " https" : " http") +
                                  (by_flag ? " --mcp.http-proxy" : " channel http-proxy=");
        // With the flag, the binding is a bare URL; without it, the proxy is a field of the
        // binding itself.
        Env env = baseEnv(by_flag ? server->Url("/mcp")
                                  : "channel=main,url=" + server->Url("/mcp") +
                                        ",http-proxy=" + proxy_url);
        // Set in the HTTP rows too, where it changes nothing, so that both schemes share one
        // environment.
        env["CA_BUNDLE"] = ca;
        std::vector<std::string> args = {"--json"};
        if (by_flag) args.insert(args.end(), {"--mcp.http-proxy", proxy_url});
        // The servers are shared by the rows, so a direct connection is recognised by a change in
        // this count, not by its value.
        const int seen = server->Connections();
        // Only the silent proxy waits out the probe's limit; a working route gets room for the
        // trust store's load under the sanitizers.
        const bool tunnels =
            b.script && b.script->action == testsupport::ProxyScript::Action::kTunnel;
        auto o = Run(args, env, std::chrono::milliseconds(tunnels ? 10000 : 1500));
        // Parsing without exceptions gives a discarded value for bad text, so the assertion below
        // can fail with the row's label.
        auto doc = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << label << ": " << o.out;
        nlohmann::json reach;
        for (const auto& c : doc["checks"]) {
          if (c["id"] == "mcp_server_reachable") reach = c;
        }
        const std::string summary = reach.value("summary", "");
        EXPECT_THAT(summary, HasSubstr(b.want)) << label;
        if (!tunnels) {
          EXPECT_EQ(reach["status"], "FAIL") << label << ": " << o.out;
          EXPECT_EQ(o.status, 2) << label;
          // The summary has to name the proxy, since that is the hop an operator must look at.
          EXPECT_THAT(summary, HasSubstr(proxy_url)) << label;
          // "TCP connect" is the wording used when doctor has connected to the server's own port,
          // which must not happen behind a failing proxy.
          EXPECT_THAT(summary, ::testing::Not(HasSubstr("TCP connect"))) << label;
          // The server never heard from doctor: run would not have reached it either.
          EXPECT_EQ(server->Connections(), seen) << label;
        } else {
          EXPECT_EQ(reach["status"], "PASS") << label << ": " << o.out;
          EXPECT_EQ(o.status, 0) << label << ": " << o.out;
        }
      }
    }
  }

  // Direct: a certificate run does not trust, and https to a plain HTTP server.
  for (const auto& [label, url] : std::vector<std::pair<std::string, std::string>>{
           {"untrusted certificate", secure->Url("/mcp")},
           {"https to plain http",
            "https://127.0.0.1:" + std::to_string(plain->Port()) + "/mcp"}}) {
    // No bundle is given, so the certificate's authority is unknown to the client. In the second
    // row the peer answers the TLS handshake with plain HTTP. Both accept a TCP connection, which
    // must not be enough for a PASS.
    auto o = Run({"--json"}, baseEnv(url));
    auto doc = nlohmann::json::parse(o.out);
    nlohmann::json reach;
    for (const auto& c : doc["checks"]) {
      if (c["id"] == "mcp_server_reachable") reach = c;
    }
    EXPECT_EQ(reach["status"], "FAIL") << label << ": " << o.out;
    EXPECT_THAT(reach["summary"].get<std::string>(),
                HasSubstr(", but HTTPS to " + url + " failed: "))
        << label;
    // The advice is the same in both rows and offers the bundle option first.
    EXPECT_THAT(reach["next"][0].get<std::string>(), HasSubstr("--ca-bundle")) << label;
    EXPECT_EQ(o.status, 2) << label;
  }
  // issue 76: http:// to a TLS port is not passed by the TCP connect.
  const std::string http_to_tls = "http://127.0.0.1:" + std::to_string(secure->Port()) + "/mcp";
  // The reverse mismatch: a plain request goes to a port that speaks TLS. The peer's answer is not
  // HTTP, so the summary asks about the scheme instead of counting the open port as success.
  auto o = Run({"--json"}, baseEnv(http_to_tls));
  const auto doc = nlohmann::json::parse(o.out);
  nlohmann::json reach;
  for (const auto& c : doc["checks"]) {
    if (c["id"] == "mcp_server_reachable") reach = c;
  }
  EXPECT_EQ(reach["status"], "FAIL") << o.out;
  EXPECT_THAT(reach["summary"].get<std::string>(),
              HasSubstr("TCP connect succeeded to 127.0.0.1:" + std::to_string(secure->Port()) +
                        ", but the port answered, not with HTTP (is it an https:// server?): "))
      << o.out;
  EXPECT_THAT(reach["next"][0].get<std::string>(), HasSubstr("https:// URL"));
}

// Readiness's verdict on a server: the oauth module's start-up discovery, as run starts it,
// then /readyz's status from its state. "PASS", or "FAIL " and the text after readiness's
// "oauth discovery failed: ".
std::string readinessVerdict(const std::string& server_url, const oauth::DiscoveryTimings& t) {
  // Assembles a small application from the configuration, the client and the oauth module, starts
  // it, and reads the verdict once discovery has ended. Using the real module keeps the comparison
  // from resting on a second copy of its rules.
  auto cfg = std::make_shared<config::MCPConfig>();
  cfg->server_url = *net::ParseUrl(server_url);
  // Filled by the Invoke option below. Holding it here lets the function wait on the state and
  // query it from outside the container.
  std::shared_ptr<oauth::DiscoveryState> state;
  std::vector<di::Option> opts = {
      di::Supply(std::make_shared<structlog::Logger>()),
      di::Supply(std::move(cfg)),
      di::Supply(std::make_shared<net::Client>(net::NewCurlTransport(net::TransportConfig{}),
                                               net::RedirectPolicy::Follow()),
                 oauth::kMcpClientName),
  };
  for (auto& o : hostbus::Providers()) opts.push_back(o);
  opts.push_back(oauth::Module(t));
  // Copies the resolved state out of the container; an error in resolving it becomes the
  // application's own error.
  opts.push_back(di::Invoke([&state](di::Resolver& r) -> base::Status {
    auto s = r.Get<oauth::DiscoveryState>();
    if (!s) return base::Fail(s.error());
    state = *s;
    return base::Ok();
  }));
  auto app = di::App::New(std::move(opts));
  // The texts returned for a failed set-up match neither verdict form, so such a problem fails the
  // caller's comparison and appears in its message.
  if (app->Err()) return "app: " + std::string(app->Err()->what());
  if (!app->Start(base::Context::Background())) return "app did not start";
  // Discovery runs on after Start returns, so reading the status without waiting could give a
  // verdict that is not final.
  if (!state->Wait(std::chrono::seconds(60)).ok) return "discovery did not end within 60 s";
  auto [status, text] = health::readinessStatus(state.get(), nullptr);
  (void)app->Stop(base::Context::Background());
  if (status == 200) return "PASS";
  // doctor's summary lacks this prefix, so it is cut before comparing: "oauth discovery failed: X"
  // becomes "FAIL X". Text with another beginning is kept whole.
  const std::string prefix = "oauth discovery failed: ";
  return "FAIL " + (text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
}

// doctor's oauth_metadata verdict is readiness's: each row is a server's behaviour, and the one
// assertion is that doctor says what /readyz then says of the same server (issue 76).
TEST_F(DoctorTest, MetadataCandidatesFollowReadinessRule) {
  using Reply = testsupport::TestResponse;
  // The two 404 replies differ in their body alone, so the rows show whether an empty answer is
  // judged differently from one with text.
  const Reply not_found{.status = 404, .body = "404 page not found"};
  const Reply empty_404{.status = 404};
  const Reply html{.status = 200,
                   .headers = {{"Content-Type", "text/html"}},
                   .body = "<!doctype html><title>app</title>"};
  // Describes one server. at_path must be set, and at_root too unless metadata_at_root is true,
  // because the handler dereferences them without a test.
  struct Row {
    std::string label;
    // The replies for the candidate with /mcp appended, for the root candidate, and for the
    // document a challenge names. Without at_custom, /custom gets the common 404.
    std::optional<Reply> at_path, at_root, at_custom;
    bool challenge = false;  // initialize answered 401 naming /custom as resource_metadata
    bool metadata_at_root = false;
  };
  // No verdict is written in the rows. The expected value comes from readinessVerdict at run time,
  // so a changed rule needs no change here as long as both sides follow it.
  const std::vector<Row> rows = {
      {"404 with a body on both forms", not_found, not_found},
      {"an empty 404 on the path form", empty_404, not_found},
      {"an empty 404 on the root form only", not_found, empty_404},
      {"a challenge naming a missing document", not_found, not_found, not_found, true},
      {"path 404 + root 200", not_found, std::nullopt, std::nullopt, false, true},
      {"HTML 200", html, html},
      {"503 on the path form + root 200", Reply{.status = 503, .body = "busy"}, std::nullopt,
       std::nullopt, false, true},
      {"403 on the path form", Reply{.status = 403, .body = "no"}, not_found},
      {"path 404 + root 502", not_found, Reply{.status = 502, .body = "bad gateway"}},
  };
  // One set of limits goes to both sides, since different limits could by themselves give
  // different verdicts.
  oauth::DiscoveryTimings t;
  // Every peer answers at once: the tries get room for a loaded machine.
  t.probe_timeout = std::chrono::seconds(20);
  t.retry_timeouts = {std::chrono::seconds(20)};
  // Leaves room for more than one try of 20 seconds, and equals the time readinessVerdict waits.
  t.startup_budget = std::chrono::seconds(60);
  for (const auto& row : rows) {
    std::string base;
    // The handler takes base by reference because the server's address is not known until Start
    // has returned. It is assigned below, before the first request is made.
    auto server = testsupport::TestHttpServer::Start([&row,
                                                      &base](const testsupport::TestRequest& r) {
      // Drops a query string. Without a '?', find returns npos and substr keeps the whole target.
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/mcp") {
        // Without a challenge, /mcp answers 405: an HTTP server is there, but it points to no
        // metadata.
        if (!row.challenge) return Reply{.status = 405};
        return Reply{
            .status = 401,
            .headers = {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base + "/custom\""}}};
      }
      // The resource names the URL under test, so that a found document fits the server it came
      // from.
      const nlohmann::json doc = {{"resource", base + "/mcp"}};
      const Reply found{
          .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = doc.dump()};
      if (path == "/.well-known/oauth-protected-resource/mcp") return *row.at_path;
      if (path == "/.well-known/oauth-protected-resource") {
        return row.metadata_at_root ? found : *row.at_root;
      }
      if (path == "/custom" && row.at_custom) return *row.at_custom;
      return Reply{.status = 404, .body = "404 page not found"};
    });
    base = server->Url("");
    const std::string url = server->Url("/mcp");
    // Run sets no discovery limits, so the command is built here by hand with the same t that
    // readinessVerdict gets.
    doctorOptions options;
    options.probe_timeout = std::chrono::milliseconds(20000);
    options.discovery_timings = t;
    std::ostringstream out, err;
    Env env = baseEnv(url);
    env.emplace("HOME", home_);
    auto cmd = newDoctorCommand(config::MapEnv(env), out, err, options);
    cmd->SetArgs({"--json"});
    (void)exitStatus(cmd->ExecuteContext(base::Context::Background()));
    auto doc = nlohmann::json::parse(out.str(), nullptr, false);
    std::string doctor = "no oauth_metadata check";
    // Output that is not a JSON object gives an empty list, which leaves the placeholder text
    // above in place and fails the comparison readably.
    for (const auto& c : doc.is_object() ? doc["checks"] : nlohmann::json::array()) {
      if (c["id"] != "oauth_metadata") continue;
      doctor = c["status"].get<std::string>();
      // Only a failure carries words in the readiness verdict, so the summary is added in that
      // case alone.
      if (doctor == "FAIL") doctor += " " + c["summary"].get<std::string>();
    }
    // Compares the status and, for a failure, the full wording.
    EXPECT_EQ(doctor, readinessVerdict(url, t)) << row.label << "\n" << out.str();
  }
}

// doctor checks only what run connects to: an MCP server URL of another scheme is said to be
// out of the agent's reach and nothing is dialled for it, where it made a TCP connection to
// the URL type's reading of its host and passed before (issue 54 decided this). Since issue 76
// the loader refuses it, in the same words, so run never starts with it either.
TEST_F(DoctorTest, AServerURLRunCannotReachIsNotDialled) {
  // Used just as a listening port that counts connections; no request is meant to reach it.
  auto listener = testsupport::TestProxy::Start();
  const std::string port = std::to_string(listener->Port());
  // Fourteen schemes, each tried with and without user information in front of the host, 28 URLs
  // in all.
  for (const std::string scheme : {"gopher", "ftp", "ldap", "dict", "telnet", "ws", "wss", "file",
                                   "socks5h", "smb", "rtsp", "mqtt", "imap", "http+unix"}) {
    for (const std::string& host : {"127.0.0.1:" + port, "px:pw-54@127.0.0.1:" + port}) {
      const std::string url = scheme + "://" + host + "/mcp";
      auto report = Run({"--json"}, baseEnv(url));
      auto doc = nlohmann::json::parse(report.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << url << ": " << report.out;
      std::map<std::string, nlohmann::json> checks;
      // Indexed by id, so that a check's absence can be tested with count below.
      for (const auto& c : doc["checks"]) checks[c["id"]] = c;
      EXPECT_EQ(checks["mcp_target"]["status"], "FAIL") << url;
      EXPECT_THAT(checks["mcp_target"]["summary"].get<std::string>(),
                  HasSubstr("invalid mcp.server-url: the agent reaches MCP servers over http or "
                            "https only, not \"" +
                            scheme + "\""))
          << url;
      // The two network checks must be missing, not SKIP, because the URL is already refused while
      // the configuration loads.
      EXPECT_EQ(checks.count("mcp_server_reachable"), 0u) << url;
      EXPECT_EQ(checks.count("oauth_metadata"), 0u) << url;
      // The refusal may name the scheme, but the password part of the URL must not appear anywhere
      // in the report.
      EXPECT_EQ(report.out.find("pw-54"), std::string::npos) << url;
    }
  }
  // Checked after the loop, so one number covers all the URLs.
  EXPECT_EQ(listener->Connections(), 0);
}

// A server that accepts and never answers: each probe gives up after its limit (2 s unless a
// test sets another).
TEST_F(DoctorTest, ProbesGiveUpAtTheirTimeout) {
  // Pins the default itself, since the other tests pass limits of their own.
  EXPECT_EQ(doctorOptions{}.probe_timeout, std::chrono::milliseconds(2000));
  // The kernel accepts the connection for a listener that never calls accept, so the probe
  // connects and then hears nothing.
  loopbackPort silent(true);
  auto start = std::chrono::steady_clock::now();
  auto o =
      Run({"--json"}, baseEnv("http://" + silent.Addr() + "/mcp"), doctorOptions{}.probe_timeout);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 2);
  auto doc = nlohmann::json::parse(o.out);
  // Reachability passes on the TCP connection although no HTTP answer came; the metadata check
  // needs a document and so is the one that fails.
  EXPECT_EQ(doc["failed_checks"], nlohmann::json::array({"oauth_metadata"})) << o.out;
  EXPECT_THAT(o.out, HasSubstr("TCP connect succeeded to " + silent.Addr()));
  EXPECT_LT(took, std::chrono::seconds(60));  // generous: the point is that it ends
}

// Ports and paths that change from run to run become placeholders.
std::string stable(std::string text, const std::string& home) {
  // Keeps the text up to the colon and replaces the digits after it: ...127.0.0.1:40123 becomes
  // ...127.0.0.1:PORT.
  text = std::regex_replace(
      text, std::regex("(ephemeral bind ok on http://127\\.0\\.0\\.1:)[0-9]+"), "$1PORT");
  // The loop ends because the replacement does not contain the directory's path. home must not be
  // empty, since an empty string would be found again each time.
  size_t at;
  while ((at = text.find(home)) != std::string::npos) text.replace(at, home.size(), "$HOME");
  return text;
}

// Compares whole reports with stored files, for a good and a failing configuration in both output
// forms, so that changes of wording or layout show up.
TEST_F(DoctorTest, GoldenReports) {
  // Copied into a string first, because the pointer from getenv may no longer be valid after
  // setenv.
  std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // Puts PATH back when the test's scope ends, on an early return as well. The fixed value makes
  // the lookup of sh independent of the developer's own search path.
  struct restore {
    std::string path;
    ~restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore_path{old_path};
  // The agent is present but plugin_installed is left unset, so the stored reports hold the
  // install hint.
  quarn_.quarn_installed = true;
  quarn_.quarn_home = "/q";
  quarn_.plugin_dir = "/q/plugins/cache/debug/lumbra/local";
  quarn_.install_hint = "grellix quarn plugin install";
  Env stdio_env = {{"CONTROL_PLANE_TUNNEL_ID", kTunnel},
                   {"CONTROL_PLANE_API_KEY", "key-1"},
                   {"MCP_COMMAND", "sh -c 'exec cat'"},
                   {"HEALTH_LISTEN_ADDR", "127.0.0.1:0"}};
  auto ok = Run({"--explain"}, stdio_env);
  EXPECT_EQ(ok.status, 0);
  expectGolden(stable(ok.out, home_), "ok.txt");
  expectGolden(stable(Run({"--json", "--explain"}, stdio_env).out, home_), "ok.json");

  Env no_tunnel = stdio_env;
  // One missing setting is enough to give the short, failing form of the report.
  no_tunnel.erase("CONTROL_PLANE_TUNNEL_ID");
  auto fail = Run({"--explain"}, no_tunnel);
  EXPECT_EQ(fail.status, 2);
  expectGolden(stable(fail.out, home_), "fail.txt");
  expectGolden(stable(Run({"--json"}, no_tunnel).out, home_), "fail.json");
}

// issue 30 decided: the mcp_target summary shows a stdio command line with its credential-like
// words masked, as the start-up summary does.
TEST_F(DoctorTest, StdioCommandSecretsAreMasked) {
  // The command carries a credential in each of three shapes: a flag joined to its value by an
  // equals sign, a flag with its value as the next word, and a bare name=value word.
  Env env = {{"CONTROL_PLANE_TUNNEL_ID", kTunnel},
             {"CONTROL_PLANE_API_KEY", "key-1"},
             {"MCP_COMMAND",
              "sh -c 'exec cat' --token=dr-PLANTED-TOK-1 --api-key dr-PLANTED-KEY-2 "
              "password=dr-PLANTED-PW-3"},
             {"HEALTH_LISTEN_ADDR", "127.0.0.1:0"}};
  // Both output forms are run with --explain, which prints the most text, so that evidence and
  // advice are searched as well as the summary.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "--explain"}, std::vector<std::string>{"--explain"}}) {
    auto o = Run(args, env);
    for (const char* planted : {"dr-PLANTED-TOK-1", "dr-PLANTED-KEY-2", "dr-PLANTED-PW-3"}) {
      EXPECT_EQ(o.out.find(planted), std::string::npos) << planted << " in\n" << o.out;
    }
    // The names stay readable and just the values are replaced, so the operator can still
    // recognise the command.
    EXPECT_NE(o.out.find("--token=[REDACTED] --api-key [REDACTED] password=[REDACTED]"),
              std::string::npos)
        << o.out;
  }
}

TEST_F(DoctorTest, QuarnPluginCheck) {
  Env env = {{"CONTROL_PLANE_API_KEY", "key-1"}};  // stops at the tunnel ID, then quarn_plugin
  // Runs doctor anew at each call, so it sees the changes made to quarn_ in between. The plugin
  // check comes last in the report, which is why back() finds it.
  auto last = [&] { return nlohmann::json::parse(Run({"--json"}, env).out)["checks"].back(); };
  EXPECT_EQ(last()["summary"], "Quarn not detected locally");
  quarn_.quarn_installed = true;
  quarn_.plugin_installed = true;
  quarn_.plugin_dir = "/q/plugins/cache/debug/lumbra/local";
  auto installed = last();
  EXPECT_EQ(installed["id"], "quarn_plugin");
  EXPECT_EQ(installed["status"], "PASS");
  // For an installed plugin, the summary is the directory it was found in.
  EXPECT_EQ(installed["summary"], "/q/plugins/cache/debug/lumbra/local");
}

TEST(DoctorUnitTest, BaseURLAndNext) {
  const std::pair<std::string, std::string> cases[] = {
      {":8080", "http://127.0.0.1:8080"},    {"0.0.0.0:1", "http://127.0.0.1:1"},
      {"[::]:2", "http://127.0.0.1:2"},      {"[::1]:3", "http://[::1]:3"},
      {"localhost:4", "http://localhost:4"}, {"nonsense", "http://127.0.0.1:8080"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(doctorBaseURL(addr), want) << addr;
  // The strings fill the source by position. A profile name, the second, wins over the path in the
  // first, and the last, when set, adds --profile-dir. In the next line that last string is empty,
  // so no directory is printed although the path has one.
  EXPECT_EQ(doctorNextCommand({"/c.yaml", "", "", ""}), "grellix run --config /c.yaml");
  EXPECT_EQ(doctorNextCommand({"/d/p.yaml", "p", "/d/p.yaml", ""}), "grellix run --profile p");
  EXPECT_EQ(doctorNextCommand({}), "grellix run");
  // issue 32 decided: the text report's NEXT line is shell-quoted and names the directory
  // that finds the same profile; the JSON member keeps its plain form.
  doctorReport ok = finalizeDoctorReport({}, {"/d x/p.yaml", "p", "/d x/p.yaml", "/d x"});
  // The same words in two forms, which differ here because the directory holds a blank.
  EXPECT_EQ(ok.next, "grellix run --profile p --profile-dir /d x");
  EXPECT_EQ(ok.next_line, "grellix run --profile p --profile-dir '/d x'");
  std::ostringstream text;
  writeDoctorReport(text, false, finalizeDoctorReport({}, {"/a&b/c.yaml", "", "", ""}));
  // An empty list of checks counts as a success. The leading empty line is the separator between
  // the checks and the result, printed even when there are no checks.
  EXPECT_EQ(text.str(), "\nRESULT ok\nNEXT   grellix run --config '/a&b/c.yaml'\n");
}

// The built program with an empty home, as an operator starts out.
class FirstUseBinaryTest : public DoctorTest {
 protected:
  // With full_stdout, standard output is /dev/full: every write fails.
  Outcome Bin(const std::vector<std::string>& args, int* status,
              std::vector<std::string> extra_env = {}, bool full_stdout = false) {
    // The variable names a directory that holds another build to test; without it, the path
    // compiled into the test is used.
    const char* dir = std::getenv("GRELLIX_BINARY_DIR");
    const char* path = std::getenv("PATH");
    // The child's environment is put together from these entries, so settings on the developer's
    // machine cannot stand in for ones a test leaves out.
    std::vector<std::string> env = {"HOME=" + home_, std::string("PATH=") + (path ? path : "")};
    for (auto& e : extra_env) env.push_back(std::move(e));
    base::SpawnOptions o(base::ChildEnv::Entries(std::move(env)));
    // The shell's only job is to redirect standard output. After -c and the script, the next
    // argument becomes $0, here the program, and the rest become $@. exec replaces the shell, so
    // the exit status is the program's own.
    if (full_stdout) o.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    // Appended after the optional shell words: it is $0 in that case and the first argument
    // otherwise.
    o.argv.push_back(dir != nullptr ? std::string(dir) + "/grellix" : GRELLIX_TEST_BINARY);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = base::StdioMode::kNull;
    o.stdout_mode = o.stderr_mode = base::StdioMode::kPipe;
    auto r = base::RunProcess(base::Context::Background(), std::move(o));
    EXPECT_TRUE(r) << r.error().what();
    // The caller's status is left as it was when the process could not be run; the returned -1
    // tells the two apart.
    if (!r) return {-1, ""};
    *status = r->status.exit_code;
    last_err_ = r->stderr_text;
    return {r->status.exit_code, r->stdout_text};
  }
  // Standard error of the latest Bin call. The next call overwrites it, so a test that needs it
  // later has to copy it first.
  std::string last_err_;
};

// issue 67: the table of malformed and valid files, as a user meets it: `run`, `doctor` and
// `profiles add` refuse each malformed file naming its line, as the reference reader (PyYAML;
// Python's json for the JSON rows it takes) does, and each valid one loads in all of them.
TEST_F(FirstUseBinaryTest, YamlTableAgreesWithTheReferenceReader) {
  // Each file in this directory is one row, and the start of its name says what is expected: good_
  // loads, habit_ is valid YAML that is still refused, and the rest are malformed.
  const std::string dir = std::string(GRELLIX_TEST_SOURCE_DIR) + "/src/config/testdata/yaml_table";
  int status = 0;
  base::SpawnOptions probe(base::ChildEnv::Without({}));
  probe.argv = {"python3", "-c", "import yaml"};
  auto has_reference = base::RunProcess(base::Context::Background(), std::move(probe));
  // A missing reference reader fails the expectation below, but the rows still run against the
  // program, without that comparison.
  const bool reference = has_reference && has_reference->status.exit_code == 0;
  EXPECT_TRUE(reference) << "python3 with PyYAML is missing (scripts/setup installs python3-yaml)";
  const std::vector<std::string> env = {"K=key-1"};
  size_t rows = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    const bool good = name.rfind("good_", 0) == 0;
    // Valid YAML that holds another tool's habit, refused in words (issue 76).
    const bool habit = name.rfind("habit_", 0) == 0;
    const bool json = entry.path().extension() == ".json";
    ++rows;
    // A .json row that is not marked good_ is not put to the reference reader; the program's own
    // commands are still tested on it.
    if (reference && (!json || good)) {
      base::SpawnOptions o(base::ChildEnv::Without({}));
      o.argv = {"python3", "-c",
                json ? "import json,sys; json.load(open(sys.argv[1]))"
                     : "import yaml,sys; yaml.safe_load(open(sys.argv[1], 'rb'))",
                path};
      o.stdout_mode = o.stderr_mode = base::StdioMode::kPipe;
      auto r = base::RunProcess(base::Context::Background(), std::move(o));
      ASSERT_TRUE(r) << r.error().what();
      // A habit_ row is well-formed YAML, so the reference reader accepts it although the program
      // does not.
      EXPECT_EQ(r->status.exit_code == 0, good || habit) << name << ": " << r->stderr_text;
    }
    auto doctor = Bin({"doctor", "--json", "--config", path}, &status, env);
    auto doc = nlohmann::json::parse(doctor.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << name << ": " << doctor.out << last_err_;
    // A check that does not appear reads as an empty status, which matches neither PASS nor FAIL.
    std::map<std::string, std::string> seen;
    for (const auto& c : doc["checks"]) seen[c["id"]] = c["status"];
    // The same profile name serves for each row, so --force is needed once a good row has been
    // stored.
    Bin({"profiles", "add", "row", "--force", "--from-file", path}, &status, env);
    // Both values are kept because the run call further down replaces the status and the error
    // text.
    const int add_status = status;
    const std::string add_err = last_err_;
    if (good) {
      EXPECT_EQ(seen["profile_load"], "PASS") << name << ": " << doctor.out;
      EXPECT_EQ(seen["tunnel_id"], "PASS") << name << ": " << doctor.out;
      EXPECT_EQ(add_status, 0) << name << ": " << add_err;
      // A good row stops here: started with run, the agent would load the file and go on working
      // instead of exiting.
      continue;
    }
    // Malformed files must be reported with a line number, habit files with the advice on how to
    // write the reference.
    const std::string words = habit ? "the file is not expanded: write env:K" : "yaml: line ";
    // The key's check names the key.
    EXPECT_EQ(seen[habit ? "control_plane_api_key" : "profile_load"], "FAIL")
        << name << ": " << doctor.out;
    EXPECT_THAT(doctor.out, HasSubstr(words)) << name;
    EXPECT_NE(add_status, 0) << name;
    EXPECT_THAT(add_err, HasSubstr(words)) << name;
    // A loopback tunnel service: a row that loaded by mistake reaches nothing outside.
    auto run = Bin({"run", "--config", path, "--control-plane.base-url", "http://127.0.0.1:9"},
                   &status, env);
    // run ends with 1 on a configuration it cannot load, where doctor reserves 2 for a failing
    // report.
    EXPECT_EQ(status, 1) << name << ": " << run.out << last_err_;
    EXPECT_THAT(last_err_, HasSubstr("parse config file " + path + ": ")) << name;
    EXPECT_THAT(last_err_, HasSubstr(words)) << name;
  }
  // A lost or emptied directory would make the loop pass without testing much; the minimum count
  // catches that.
  EXPECT_GE(rows, 31u);
}

// issue 32 decided: a lost report is a failure, and no source a user names is read unbounded.
TEST_F(FirstUseBinaryTest, LostOutputAndUnboundedSources) {
  int status = 0;
  const std::vector<std::string> env = {
      "CONTROL_PLANE_API_KEY=key-1", std::string("CONTROL_PLANE_TUNNEL_ID=") + kTunnel,
      "MCP_COMMAND=sh -c 'exec cat'", "HEALTH_LISTEN_ADDR=127.0.0.1:0"};
  // One command for each kind of output: both doctor reports, init's message, a sample and a help
  // page.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"doctor", "--json"},
                                             {"doctor"},
                                             {"init", "--tunnel-id", kTunnel, "--mcp-command",
                                              "sh -c 'exec cat'", "--profile", "full"},
                                             {"profiles", "samples", "show", "sample_mcp_with_dcr"},
                                             {"help", "quickstart"}}) {
    Bin(args, &status, env, true);
    // Also for doctor the status is 1, not 2: the report could not be delivered, which is
    // different from a report that says fail.
    EXPECT_EQ(status, 1) << base::Join(args, " ");
    EXPECT_THAT(last_err_, StartsWith("write standard output: ")) << base::Join(args, " ");
  }

  // The inner message is shared; each command puts its own description of the source in front of
  // it.
  const std::string device = "read /dev/zero: is a device, not a file";
  Bin({"doctor", "--config", "/dev/zero"}, &status, env);
  // An unreadable source is a failing check to doctor, so it still delivers a report and ends with
  // 2, unlike the commands below.
  EXPECT_EQ(status, 2);
  Bin({"profiles", "add", "z", "--from-file", "/dev/zero"}, &status, env);
  EXPECT_EQ(status, 1);
  // An exact match, so the error stream must hold this one line and nothing else.
  EXPECT_EQ(last_err_, "read source profile /dev/zero: " + device + "\n");
  Bin({"run", "--config", "/dev/zero"}, &status, env);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(last_err_, HasSubstr("read config file /dev/zero: " + device));
  Bin({"run", "--control-plane.api-key", "file:/dev/zero"}, &status, env);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(last_err_, HasSubstr("read control-plane api key file /dev/zero: " + device));
}

// issue 35: a completion script into a full device is a failure too.
TEST_F(FirstUseBinaryTest, ACompletionScriptThatCannotBeWrittenExitsOne) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    int status = 0;
    Bin({"completion", shell}, &status, {}, true);
    EXPECT_EQ(status, 1) << shell;
    EXPECT_EQ(last_err_, "write standard output: I/O error\n") << shell;
    // The same command with a working output is the control: it shows that the failure above came
    // from the device and not from the shell's name.
    auto shown = Bin({"completion", shell}, &status);
    EXPECT_EQ(status, 0) << shell;
    EXPECT_FALSE(shown.out.empty()) << shell;
  }
}

// Follows an operator's first steps in order: look at the samples, create a profile, have it
// checked, then see a failing one. The later steps depend on the files left by the earlier ones.
TEST_F(FirstUseBinaryTest, InitProfilesAndDoctor) {
  int status = 0;
  auto list = Bin({"profiles", "samples", "list"}, &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> names;
  for (const auto& line : base::Split(list.out, "\n")) {
    // The name is the text before the first tab; a line without a tab is taken whole, as find then
    // returns npos.
    if (!line.empty()) names.push_back(line.substr(0, line.find('\t')));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"sample_mcp_enterprise_proxy", "sample_mcp_remote_no_auth",
                                      "sample_mcp_stdio_local", "sample_mcp_with_dcr"}));
  auto show = Bin({"profiles", "samples", "show", "sample_mcp_with_dcr"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(show.out, StartsWith("Sample: sample_mcp_with_dcr\nSummary: "));
  // The sample must be printed byte for byte after the heading, so that it can be copied into a
  // file.
  EXPECT_THAT(show.out, ::testing::EndsWith("\n\n" + readFile(std::string(GRELLIX_TEST_SOURCE_DIR) +
                                                              "/src/cli/testdata/profile_samples/"
                                                              "sample_mcp_with_dcr.yaml")));

  auto stub = devstub::startDevMCPStub("127.0.0.1:0", "", "");
  ASSERT_TRUE(stub) << stub.error().what();
  // --force is given, so the missing tunnel ID and not an existing file is what stops the command.
  Bin({"init", "--mcp-server-url", (*stub)->MCPURL(), "--force"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(last_err_, StartsWith("tunnel ID is required.\nCanonical setup URLs:\n"));
  // The refusal must come before anything is created, down to the directory.
  EXPECT_FALSE(fs::exists(home_ + "/.config"));

  std::vector<std::string> init = {"init",
                                   "--tunnel-id",
                                   kTunnel,
                                   "--mcp-server-url",
                                   (*stub)->MCPURL(),
                                   "--health-listen-addr",
                                   "127.0.0.1:0"};
  auto created = Bin(init, &status);
  ASSERT_EQ(status, 0) << last_err_;
  const std::string dir = home_ + "/.config/grellix";
  // No --profile was given, so the profile takes the name of the sample that was used.
  const std::string path = dir + "/sample_mcp_with_dcr.yaml";
  EXPECT_THAT(created.out,
              StartsWith("Created profile sample_mcp_with_dcr at " + path +
                         "\nSample: sample_mcp_with_dcr\nNext:\n  grellix doctor --profile "
                         "sample_mcp_with_dcr\n  grellix run --profile sample_mcp_with_dcr\n"
                         "Canonical setup URLs:\n  Tunnels management: "));
  EXPECT_THAT(created.out,
              HasSubstr("\nConnector runtime note:\n  Create or verify the connector"));
  // The directory is open to its owner alone (0700) and the file is readable and writable by its
  // owner alone (0600). The mask removes special bits, such as setgid, that a directory can
  // inherit.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Kept to show that the refused second init leaves the existing file as it was.
  std::string written = readFile(path);
  Bin(init, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(last_err_,
            "profile \"sample_mcp_with_dcr\" already exists; pass --force to replace it\n");
  EXPECT_EQ(readFile(path), written);
  // Adding group read makes the mode differ from that of a newly created file. After --force it
  // must still be there, which shows that replacing the content keeps the permissions the operator
  // chose.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  init.push_back("--force");
  Bin(init, &status);
  EXPECT_EQ(status, 0) << last_err_;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // init was given no key, so the profile needs it from the environment when doctor loads it.
  const std::vector<std::string> key = {"CONTROL_PLANE_API_KEY=key-1"};
  auto ok = Bin({"doctor", "--profile", "sample_mcp_with_dcr"}, &status, key);
  EXPECT_EQ(status, 0) << ok.out;
  EXPECT_THAT(ok.out, HasSubstr("CHECK oauth_metadata           PASS HTTP 200 from "));
  // The command printed last is the one that starts the agent with the profile just checked.
  EXPECT_THAT(ok.out, ::testing::EndsWith(
                          "\nRESULT ok\nNEXT   grellix run --profile sample_mcp_with_dcr\n"));
  auto ok_json = Bin({"doctor", "--profile", "sample_mcp_with_dcr", "--json"}, &status, key);
  EXPECT_EQ(status, 0);
  auto doc = nlohmann::json::parse(ok_json.out);
  EXPECT_EQ(doc["result"], "ok");
  EXPECT_EQ(doc["next"], "grellix run --profile sample_mcp_with_dcr");

  // The port is known to be free of listeners, so creating the profile works and only doctor's
  // probes fail.
  loopbackPort closed(false);
  Bin({"init", "--tunnel-id", kTunnel, "--profile", "closed", "--mcp-server-url",
       "http://" + closed.Addr() + "/mcp", "--health-listen-addr", "127.0.0.1:0"},
      &status);
  ASSERT_EQ(status, 0) << last_err_;
  auto fail = Bin({"doctor", "--profile", "closed"}, &status, key);
  EXPECT_EQ(status, 2);
  // A failing report is still a delivered one: the status tells a script, and the error stream
  // stays empty.
  EXPECT_EQ(last_err_, "");
  EXPECT_THAT(fail.out, HasSubstr("CHECK mcp_server_reachable     FAIL dial tcp "));
  // One refused port fails two checks. They are listed in report order, joined by a comma without
  // a blank.
  EXPECT_THAT(fail.out, ::testing::EndsWith(
                            "\nRESULT fail\nFAILED_CHECKS mcp_server_reachable,oauth_metadata\n"
                            "EXIT_CODE 2\n"));
  auto fail_json = Bin({"doctor", "--profile", "closed", "--json"}, &status, key);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(last_err_, "");
  ASSERT_FALSE(fail_json.out.empty());
  // The document must end with its closing brace and a single line feed, with nothing printed
  // after it.
  EXPECT_EQ(fail_json.out.substr(fail_json.out.size() - 2), "}\n");
  auto fail_doc = nlohmann::json::parse(fail_json.out);
  EXPECT_EQ(fail_doc["result"], "fail");
  // A failing report offers no run command, since the agent would meet the same problem.
  EXPECT_FALSE(fail_doc.contains("next"));
}

}  // namespace
}  // namespace grellix::cli
