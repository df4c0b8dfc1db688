// The support bundle of the real binary: /api/logs/export over HTTP, the archive listed and
// read back by tar, and no planted credential in any entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_peers.h"
#include "harness.h"
#include "net/client.h"
#include "net/curl_transport.h"
#include "support/fake_tunnel_service.h"

namespace grellix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPlantedHeader = "planted-extra-header-secret";

struct fetched {
  int status = 0;
  base::HeaderMap headers;
  std::string body;
};

fetched get(const std::string& url) {
  net::Client client(net::NewCurlTransport(net::TransportConfig{}), net::RedirectPolicy::Follow(),
                     20s);
  fetched out;
  auto req = net::NewRequest(base::Context::Background(), "GET", url, "");
  if (!req) return out;
  auto resp = client.Do(std::move(*req));
  if (!resp) return out;
  out.status = resp->status;
  out.headers = resp->headers;
  auto body = resp->body->ReadAll(64 << 20);
  if (body) out.body = *body;
  return out;
}

// A command's standard output (the command line is the test's own, no user input).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return out;
}

TEST(SupportBundleTest, ExportOverHTTPListsAndHoldsNoSecret) {
  const fs::path dir = fs::temp_directory_path() / ("grellix-bundle-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto fake = testsupport::FakeTunnelService::Start();
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string key((*fake)->Options().api_key);

  // The file holds the literal key; the flag's env: reference (a harmless name) wins.
  const fs::path config = dir / "grellix.yaml";
  std::ofstream(config) << "config_version: 1\n"
                        << "control_plane:\n"
                        << "  api_key: " << key << "\n"
                        << "  extra_headers:\n"
                        << "    X-Extra-Token: " << kPlantedHeader << "\n";
  const std::string url_file = (dir / "health.url").string();
  auto args = RunArgs(**fake);
  args.insert(args.end(),
              {"--config", config.string(), "--embedded-mcp-stub", "--health.url-file", url_file});
  Agent agent;
  ASSERT_TRUE(agent.Start(args, (dir / "agent.log").string(),
                          {{"GRELLIX_BUNDLE_PLANT", "password=" + key}}));
  ASSERT_TRUE(agent.WaitForLog("grellix startup summary")) << agent.Log();
  const std::string base = HealthURL(url_file);
  ASSERT_FALSE(base.empty());

  auto before = std::chrono::system_clock::now();
  fetched a = get(base + "/api/logs/export?minutes=5");
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_TRUE(
      std::regex_match(a.headers.Get("Content-Disposition"),
                       std::regex(R"(attachment; filename="grellix-logs-\d{8}T\d{6}Z\.tar\.gz")")))
      << a.headers.Get("Content-Disposition");
  // gzip header: no file name flag, MTIME zero.
  ASSERT_GT(a.body.size(), 10u);
  EXPECT_EQ(a.body[3] & 0x08, 0);
  EXPECT_EQ(a.body.substr(4, 4), std::string(4, '\0'));

  const fs::path archive = dir / "bundle.tar.gz";
  std::ofstream(archive, std::ios::binary) << a.body;
  const std::string listing = run("tar --full-time -tzvf '" + archive.string() + "'");
  // "-rw------- 0/0    1234 2026-12-15 19:58:01 manifest.json"
  std::regex row(R"(^(\S+) (\S+) +(\d+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (.+)$)");
  std::vector<std::string> names;
  std::map<std::string, size_t> sizes;
  for (const auto& l : lines(listing)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, row)) << l;
    EXPECT_EQ(m[1].str(), "-rw-------") << l;
    EXPECT_EQ(m[2].str(), "0/0") << l;
    std::tm tm{};
    ASSERT_NE(strptime(m[4].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    tm.tm_isdst = -1;
    auto mtime = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_GE(mtime, before - 2s) << l;
    EXPECT_LE(mtime, after + 2s) << l;
    names.push_back(m[5].str());
    sizes[m[5].str()] = std::stoul(m[3].str());
  }
  const std::vector<std::string> want = {
      "manifest.json",        "README.txt",        "grellix.runtime.yaml", "grellix.logs.ndjson",
      "grellix.metrics.prom", "admin/status.json", "admin/system.json",    "admin/oauth.json"};
  EXPECT_EQ(names, want) << listing;

  auto extract = [&](const std::string& name) {
    return run("tar -xzOf '" + archive.string() + "' '" + name + "'");
  };
  auto manifest = nlohmann::ordered_json::parse(extract("manifest.json"), nullptr, false);
  ASSERT_FALSE(manifest.is_discarded());
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "window_start", "window_end", "window",
                                            "event_count", "log_buffer_capacity", "metrics_bytes",
                                            "redacted", "files", "runtime"}));
  EXPECT_EQ(manifest["window"], "5m0s");
  EXPECT_EQ(manifest["files"], nlohmann::ordered_json(want));
  const std::string ndjson = extract("grellix.logs.ndjson");
  EXPECT_GT(manifest["event_count"].get<size_t>(), 0u);
  EXPECT_EQ(manifest["event_count"].get<size_t>(),
            static_cast<size_t>(std::count(ndjson.begin(), ndjson.end(), '\n')));
  EXPECT_EQ(manifest["metrics_bytes"].get<size_t>(), sizes["grellix.metrics.prom"]);
  EXPECT_GT(sizes["grellix.metrics.prom"], 0u);
  EXPECT_EQ(manifest["log_buffer_capacity"], 2000);
  // main kept the process arguments; the referenced variable is withheld.
  const auto& rt = manifest["runtime"];
  ASSERT_TRUE(rt["argv"].is_array());
  EXPECT_EQ(rt["argv"][1], "run");
  EXPECT_EQ(rt["environment"]["E2E_KEY"], "[REDACTED]");
  EXPECT_EQ(rt["environment"]["GRELLIX_BUNDLE_PLANT"], "password=[REDACTED]");
  EXPECT_EQ(rt["actual_config"]["contents"]["control_plane"]["api_key"], "[REDACTED]");
  EXPECT_EQ(rt["effective_config"]["control_plane"]["extra_headers"]["X-Extra-Token"],
            "[REDACTED]");
  EXPECT_EQ(rt["effective_config"]["control_plane"]["api_key"], "[REDACTED]");
  const std::string yaml = extract("grellix.runtime.yaml");
  EXPECT_NE(yaml.find("\n    client_name: vmq-grellix\n"), std::string::npos) << yaml;

  // The views are the admin API's documents at export time.
  auto status = nlohmann::json::parse(extract("admin/status.json"), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status.contains("version")) << status.dump();
  EXPECT_TRUE(nlohmann::json::parse(extract("admin/system.json"), nullptr, false).contains("tls"));

  // No entry holds a planted secret.
  const std::string everything = run("tar -xzOf '" + archive.string() + "'");
  EXPECT_GT(everything.size(), 1000u);
  for (std::string_view secret : {std::string_view(key), kPlantedHeader}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(agent.Stop(), 0);
  fs::remove_all(dir);
}

// issue 30 decided: secrets planted in a stdio command line, extra headers (split at "," and
// ";" or named like nothing sensitive), a raw-HTTP dump and proxy variables written without a
// scheme or with a bare "@" reach no output: not the start-up summary, /api/logs, any bundle
// entry, any view, nor doctor. issue 35: the same for the command line from each of its
// sources (the flag, MCP_COMMAND, a --config file, a profile), whose file copy is in the bundle.
// issue 38: header credentials and URL user information in the command line too, and the
// agent's own output as sinks: standard error (the default form) and the --log.file file.
TEST(SupportBundleTest, PlantedSecretsReachNoOutput) {
  const fs::path dir =
      fs::temp_directory_path() / ("grellix-planted-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto fake = testsupport::FakeTunnelService::Start();
  ASSERT_TRUE(fake) << fake.error().what();
  const std::string key((*fake)->Options().api_key);
  const std::string script = WriteDyingStdioServer("planted-stdio");
  const std::vector<std::string> planted = {
      key,
      "ct-PLANTED-CMDTOK-AC29",
      "ct-PLANTED-CMDKEY-AE31",
      "ct-PLANTED-CMDPW-AF32",
      "ct-PLANTED-CMDSP-AG33",
      "SPLITSECRET-1",
      "SPLITSECRET-2",
      "HDRCUSTOM-888",
      "xa-PLANTED-XAUTH-N14",
      "SCHEMELESSPASS-1",
      "AT2SECRET",
      "ct-PLANTED-URLPW-AH34",
      "ct-PLANTED-BEARER-AI35",
      "ct-PLANTED-HDRB-AJ36",
      "ct-PLANTED-SHTOK-AK37",
      "ct-PLANTED-HXK-AL38",
      "ct-PLANTED-HDRE-AM39",
  };
  // issue 41: the server is started through "sh -c" whose script holds a credential, and a
  // header credential is given in one word (-H Name:value, --header=Name:value).
  const std::string command_line = "sh -c 'exec sh " + script + " " + (dir / "env.dump").string() +
                                   " --token ct-PLANTED-SHTOK-AK37 --log-level=debug' sh"
                                   " -H X-Api-Key:ct-PLANTED-HXK-AL38"
                                   " --token=ct-PLANTED-CMDTOK-AC29 --api-key "
                                   "ct-PLANTED-CMDKEY-AE31 password=ct-PLANTED-CMDPW-AF32"
                                   " --token ct-PLANTED-CMDSP-AG33"
                                   " --url https://u:ct-PLANTED-URLPW-AH34@h.example/x"
                                   " -H 'Authorization: Bearer ct-PLANTED-BEARER-AI35'"
                                   " --header 'Authorization: Bearer ct-PLANTED-HDRB-AJ36'"
                                   " --header=Authorization:Bearer-ct-PLANTED-HDRE-AM39";
  const std::string command = "command=" + command_line;
  const std::string file_text =
      "config_version: 1\n"
      "mcp:\n"
      "  commands:\n"
      "    - channel: main\n"
      "      command: \"" +
      command_line + "\"\n";
  const fs::path config_file = dir / "grellix.yaml";
  const fs::path profiles = dir / "profiles";
  fs::create_directories(profiles);
  std::ofstream(config_file) << file_text;
  std::ofstream(profiles / "p4.yaml") << file_text;
  const std::vector<std::string> flags = {
      "--control-plane.extra-headers", "Cookie: sid=one; csrf=SPLITSECRET-1",
      "--control-plane.extra-headers", "X-Api-Key: abc,SPLITSECRET-2",
      "--control-plane.extra-headers", "X-Custom-Auth: HDRCUSTOM-888",
      "--control-plane.extra-headers", "X-Custom-Token: xa-PLANTED-XAUTH-N14",
  };
  const std::map<std::string, std::string> base_env = {
      {"HTTP_PROXY", "huser:SCHEMELESSPASS-1@127.0.0.1:9"},
      {"HTTPS_PROXY", "http://au:AT1@AT2SECRET@127.0.0.1:9"},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"GRELLIX_NOTE", "caf\xe9"},
  };
  struct Source {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool file_copy;  // the bundle holds the configuration file
  };
  const std::vector<Source> sources = {
      {"flag", {"--mcp.command", command}, {}, false},
      {"flag=", {"--mcp.command=" + command}, {}, false},
      {"MCP_COMMAND", {}, {{"MCP_COMMAND", command}}, false},
      {"--config", {"--config", config_file.string()}, {}, true},
      {"profile", {"--profile-dir", profiles.string(), "--profile", "p4"}, {}, true},
  };
  // Where the agent's own records go: the default form on standard error, or JSON lines in
  // the --log.file file.
  struct Output {
    std::string name;
    bool file;
  };
  const std::vector<Output> own_outputs = {{"standard error", false}, {"log file", true}};
  for (const auto& source : sources) {
    for (const auto& own : own_outputs) {
      SCOPED_TRACE(source.name + ", " + own.name);
      const std::string tag = source.name + (own.file ? ".file" : ".stderr");
      std::map<std::string, std::string> env = base_env;
      env.insert(source.env.begin(), source.env.end());
      const std::string url_file = (dir / (tag + ".url")).string();
      const std::string log_file = (dir / (tag + ".records")).string();
      auto args = RunArgs(**fake);
      // RunArgs ends with "--log.format json".
      ASSERT_EQ(args.back(), "json");
      if (own.file) {
        // Debug records and raw dumps, which the level needs a format for.
        args.insert(args.end(),
                    {"--log.file", log_file, "--log.level", "debug", "--log.http-raw-unsafe"});
      } else {
        args.resize(args.size() - 2);
      }
      args.insert(args.end(), flags.begin(), flags.end());
      args.insert(args.end(), source.args.begin(), source.args.end());
      args.insert(args.end(), {"--health.url-file", url_file});
      Agent agent;
      ASSERT_TRUE(agent.Start(args, (dir / (tag + ".log")).string(), env));
      // The records, wherever they go.
      auto records = [&] { return own.file ? testsupport::Slurp(log_file) : agent.Log(); };
      auto wait_for = [&](std::string_view text) {
        for (auto until = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
          if (records().find(text) != std::string::npos) return true;
        }
        return false;
      };
      ASSERT_TRUE(wait_for("grellix startup summary")) << records() << agent.Log();
      ASSERT_TRUE(wait_for("stdio MCP command started")) << records();
      // A few polls, so the raw dumps of the requests carrying the extra headers are logged.
      if (own.file) {
        ASSERT_TRUE(wait_for("raw http request")) << records();
      }
      const std::string base = HealthURL(url_file);
      ASSERT_FALSE(base.empty());

      std::map<std::string, std::string> outputs;
      for (const auto& l : lines(records())) {
        if (l.find("grellix startup summary") != std::string::npos) outputs["start-up summary"] = l;
      }
      for (const char* route :
           {"/api/logs?limit=5000", "/api/status", "/api/system", "/api/oauth",
            "/api/harpoon/status", "/api/harpoon/targets", "/api/harpoon/calls"}) {
        fetched f = get(base + route);
        EXPECT_EQ(f.status, 200) << route;
        outputs[route] = f.body;
      }
      // The stdio record is in the log view, its command masked.
      EXPECT_NE(outputs["/api/logs?limit=5000"].find("--api-key [REDACTED]"), std::string::npos);
      fetched bundle = get(base + "/api/logs/export?minutes=5");
      ASSERT_EQ(bundle.status, 200);
      const fs::path archive = dir / (tag + ".tar.gz");
      std::ofstream(archive, std::ios::binary) << bundle.body;
      for (const auto& name : lines(run("tar -tzf '" + archive.string() + "'"))) {
        outputs["bundle " + name] = run("tar -xzOf '" + archive.string() + "' '" + name + "'");
      }
      EXPECT_EQ(outputs.count("bundle grellix.runtime.yaml"), 1u);
      EXPECT_EQ(agent.Stop(), 0) << agent.Log();
      if (source.file_copy) {
        // The file's copy is there, its command masked word by word.
        auto manifest = nlohmann::json::parse(outputs["bundle manifest.json"], nullptr, false);
        ASSERT_TRUE(manifest.is_object());
        const auto& copy = manifest["runtime"]["actual_config"]["contents"]["mcp"]["commands"][0];
        EXPECT_NE(copy.value("command", "").find("--api-key [REDACTED]"), std::string::npos)
            << copy.dump();
      }
      // The agent's own output, after its last record: the same masked command line as the log
      // view, on the terminal and in the file alike.
      outputs[own.name] = records();
      EXPECT_NE(outputs[own.name].find("--api-key [REDACTED]"), std::string::npos)
          << outputs[own.name];
      EXPECT_NE(outputs[own.name].find("[REDACTED]@h.example/x"), std::string::npos)
          << outputs[own.name];
      EXPECT_NE(outputs[own.name].find("Authorization: Bearer [REDACTED]"), std::string::npos)
          << outputs[own.name];

      if (!own.file) {
        // doctor with the same settings: its report goes to people and agents.
        std::vector<std::string> doctor_args = args;
        doctor_args[0] = "doctor";
        doctor_args.push_back("--json");
        Agent doctor;
        ASSERT_TRUE(doctor.Start(doctor_args, (dir / (tag + ".doctor.log")).string(), env));
        doctor.Wait(60s);
        outputs["doctor --json"] = doctor.Log();
        EXPECT_NE(outputs["doctor --json"].find("\"mcp_target\""), std::string::npos)
            << outputs["doctor --json"];
      }

      for (const auto& [output, text] : outputs) {
        EXPECT_FALSE(text.empty()) << output;
        for (const auto& secret : planted) {
          // issue 47: an extra header's value is a literal secret of the run, so the raw dumps
          // the agent writes itself hide a header named like nothing sensitive too.
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << output << ":\n"
                                                          << text;
        }
      }
      // The runtime file stays readable: an invalid byte is U+FFFD as in the manifest.
      const std::string& yaml = outputs["bundle grellix.runtime.yaml"];
      EXPECT_NE(yaml.find("caf\xef\xbf\xbd"), std::string::npos) << yaml;
      EXPECT_EQ(yaml.find("caf\xe9"), std::string::npos);
    }
  }

  if (!HasFailure()) {
    fs::remove_all(dir);
    fs::remove(script);
  }
}

}  // namespace
}  // namespace grellix::e2e
