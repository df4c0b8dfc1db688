/*
 * Exercises the profile commands end to end by rendering templates and samples, running `init` and
 * `profiles` through runMain in a temporary home, and then looking at what was printed and what is
 * on disk. Several tests also load the result through config::LoadFromFlagSet, so that what the
 * writers accept is compared with what `run` accepts. Run works in-process and RunBounded in a
 * child, for commands that could block or need a resource limit. Both read env_ at the time of the
 * call, so a test sets its variables first, and files left by one command are seen by the next in
 * the same test.
 */
#include "cli/profiles_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "cli/profile_samples.h"
#include "cli/profile_template.h"
#include "command/flagset.h"
#include "config/env.h"
#include "config/load.h"
#include "support/child_process.h"
#include "support/test_pki.h"

namespace grellix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has the form the ID check asks for, "tunnel_" and 32 lowercase letters or digits: here
// 0123456789abcdef twice, 16 + 16.
constexpr const char* kTunnel = "tunnel_0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as empty text, the same as an empty file, so a test that must
// tell the two apart asks fs::exists as well. The open follows symbolic links.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A misspelt name also reads as empty text, so it shows up as a failed comparison and not as a
// read error.
std::string golden(const std::string& name) {
  return readFile(std::string(GRELLIX_TEST_SOURCE_DIR) + "/src/cli/testdata/profile_samples/" +
                  name);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
  // regular file's 0100600 becomes 0600, which is what the tests compare with.
  return st.st_mode & 07777;
}

// A temporary home with the commands run in-process against it.
class ProfilesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a non-const string. A
  // failed ASSERT here makes the framework skip the test body, so no command runs without a home
  // of its own.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "grellix-profiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // The map starts with HOME alone. Variables that the commands look up through EnvLookup come
    // from here, so a VISUAL or GRELLIX_PROFILE_DIR set in the tester's shell does not change what
    // that lookup returns.
    env_ = {{"HOME", home_}};
  }
  // remove_all deletes symbolic links themselves and not what they point to, which matters because
  // several tests plant links in this tree.
  void TearDown() override { fs::remove_all(home_); }

  // The status is what runMain returned, or -1 when RunBounded got no usable answer from its
  // child.
  struct Outcome {
    int status;
    std::string out, err;
  };
  // The arguments begin with the subcommand, without a program name. Both streams are new for each
  // call, so a test can compare the whole output of one command without text from the one before.
  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = runMain(args, config::MapEnv(env_), out, err);
    return {status, out.str(), err.str()};
  }
  // Run in a child, after limit ran there (a resource limit, a writer); a child still running
  // after a generous bound is killed and the row fails: a blocking open would hang it.
  Outcome RunBounded(const std::vector<std::string>& args, const std::function<void()>& limit) {
    // The child shares the file system but not memory: files the command writes are seen by the
    // test afterwards, while the Outcome has to travel back as JSON text. The limit runs ahead of
    // the command and inside the child, so a lowered resource limit or a started thread does not
    // reach the test process.
    auto text = testsupport::RunInChild([&] {
      if (limit) limit();
      Outcome o = Run(args);
      // dump() throws on text that is not valid UTF-8, so a command run this way must print valid
      // UTF-8. Rows with broken bytes go through Run instead.
      return nlohmann::json({{"status", o.status}, {"out", o.out}, {"err", o.err}}).dump();
    });
    if (!text) ADD_FAILURE() << base::Join(args, " ") << ": still running after 30s";
    // With exceptions switched off, unreadable text gives a discarded value instead of a throw.
    // That value is not an object, so the caller gets status -1 with the raw text in err. A killed
    // child gives empty text and ends in the same branch, after the failure above has been
    // recorded.
    auto doc = nlohmann::json::parse(text.value_or(""), nullptr, false);
    if (!doc.is_object()) return {-1, "", text.value_or("")};
    return {doc["status"].get<int>(), doc["out"].get<std::string>(), doc["err"].get<std::string>()};
  }
  // This is the directory chosen from HOME when neither --profile-dir nor GRELLIX_PROFILE_DIR is
  // given. A test that uses one of those builds its own paths, since Profile() would point at the
  // wrong place.
  std::string ProfileDir() const { return home_ + "/.config/grellix"; }
  std::string Profile(const std::string& name) const { return ProfileDir() + "/" + name + ".yaml"; }
  // Creates the missing parent directories, so a test may write to a path before any command has
  // made the profile directory. An existing file is overwritten in place.
  void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the mode is set. The separate chmod makes the mode exact whatever the
    // umask is, which scripts at 0755 and the 0640 check depend on.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }

  // Holds no trailing slash, so paths are made by appending "/name". It is set once mkdtemp has
  // succeeded, and TearDown deletes everything below it.
  std::string home_;
  // Passed to config::MapEnv on each run, so a change takes effect with the next command. The
  // std::less<> comparator lets the map be searched by a string_view without building a string
  // first.
  std::map<std::string, std::string, std::less<>> env_;
};

// Two tables drive the parser: texts with the output they must give, and texts that must be
// refused with an exact message. The last check covers an error that shows up only when the
// template meets its data.
TEST(ProfileTemplateTest, Rendering) {
  using V = profileTemplate::Value;
  // The three fields cover the cases a condition can meet: text with content is true, empty text
  // is false, and a flag carries its own value. A holds quotes and angle brackets to show that
  // plain output leaves them alone while q adds quotes and escapes.
  const profileTemplate::Data data = {
      {"A", V::Text("x<&>\"y\"")}, {"E", V::Text("")}, {"On", V::Flag(true)}};
  struct Case {
    std::string text, want;
  };
  // A line that holds just an if, else or end, with blanks around it, disappears together with its
  // line feed. So "k:\n  {{if .E}}  \n  yes\n{{else}}\n  no\n  {{end}}\t\nz" with an empty E gives
  // "k:\n  no\nz". Inside a line nothing is dropped, and "[{{if .E}}y{{else}}n{{end}}]" gives
  // "[n]".
  const Case cases[] = {
      {"a: {{.A}}\n", "a: x<&>\"y\"\n"},
      {"a: {{q .A}}\n", "a: \"x<&>\\\"y\\\"\"\n"},
      {"on: {{.On}} {{ .On }}\n", "on: true true\n"},
      {"k:\n{{if .A}}\n  yes\n{{else}}\n  no\n{{end}}\nz\n", "k:\n  yes\nz\n"},
      {"k:\n  {{if .E}}  \n  yes\n{{else}}\n  no\n  {{end}}\t\nz", "k:\n  no\nz"},
      {"[{{if .E}}y{{else}}n{{end}}]\n", "[n]\n"},
      {"{{if .On}}\n{{if .E}}\ninner\n{{end}}\nouter\n{{end}}\n", "outer\n"},
      {"x {{.A}} {{end}}", ""},  // parse error below
  };
  for (const auto& c : cases) {
    // The parser is given the field names but no values, which is how a misspelt field is found
    // here and not when a profile is rendered.
    auto t = profileTemplate::Parse(c.text, {"A", "E", "On"});
    // An empty want means that parsing must fail, so a template whose correct output is empty text
    // cannot be put in this table.
    if (c.want.empty()) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().what();
    EXPECT_EQ((*t)->Execute(data).value(), c.want) << c.text;
  }
  const std::pair<std::string, std::string> errors[] = {
      {"a\n{{.Nope}}\n", "line 2: unknown field .Nope"},
      {"{{if .A}}x", "line 1: if without end"},
      {"{{else}}", "line 1: unexpected else"},
      {"x\n\n{{end}}\n", "line 3: unexpected end"},
      {"{{printf \"%q\" .A}}", "line 1: unknown action \"printf \\\"%q\\\" .A\""},
      {"{{.A", "line 1: unclosed action"},
      {"{{}}", "line 1: empty action"},
      {"{{if A}}{{end}}", "line 1: expected a field, got \"A\""},
  };
  for (const auto& [text, want] : errors) {
    auto t = profileTemplate::Parse(text, {"A"});
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().what(), want) << text;
  }
  // Parsing takes q .On because it knows the name and not the kind of its value. Execute then
  // finds a flag where q needs text, so a caller has to check both results.
  auto flag_quoted = profileTemplate::Parse("{{q .On}}", {"On"});
  ASSERT_TRUE(flag_quoted);
  EXPECT_EQ((*flag_quoted)->Execute(data).error().what(),
            "line 1: q needs a text field, .On is a flag");
}

// Loads a rendered profile as run would (with the key reference resolvable).
base::Result<config::Config> loadProfileText(const std::string& dir, const std::string& text) {
  // The name is fixed, so each call overwrites the file of the one before. Callers use the
  // returned config before they load the next text.
  std::string path = dir + "/p.yaml";
  std::ofstream(path, std::ios::binary) << text;
  command::FlagSet flags("run");
  config::RegisterFlags(flags);
  std::vector<std::string> args = {"--config", path};
  EXPECT_TRUE(flags.Parse(args).has_value());
  // The enterprise sample's references: a CA bundle and a proxy that nothing contacts here.
  std::string ca = dir + "/ca.pem";
  // The certificate is a real PEM one made for this call, so a loader that reads the bundle finds
  // something it can parse.
  std::ofstream(ca) << testsupport::NewTestPki().ca.CertPem();
  // The environment is built here and does not come from env_. It holds the variables the samples
  // refer to, so a failed load points at the rendered text and not at an unset reference.
  return config::LoadFromFlagSet(flags, config::MapEnv({{"CONTROL_PLANE_API_KEY", "key-1"},
                                                        {"ENTERPRISE_CA_BUNDLE", ca},
                                                        {"HTTPS_PROXY", "http://127.0.0.1:9"}}));
}

// Each sample passes three checks of growing depth: its text equals the stored file byte for byte,
// the profile validator takes it, and the full loader turns it into a config. A changed template
// therefore needs its stored file changed too.
TEST_F(ProfilesTest, SampleGoldens) {
  for (const auto& s : profileSamples()) {
    auto text = s.generate(s.example);
    ASSERT_TRUE(text) << s.name << ": " << text.error().what();
    EXPECT_EQ(*text, golden(s.name + ".yaml")) << s.name;
    auto valid = config::ValidateProfileBytes("p.yaml", *text);
    EXPECT_TRUE(valid) << s.name << ": " << valid.error().what();
    auto cfg = loadProfileText(home_, *text);
    EXPECT_TRUE(cfg) << s.name << ": " << cfg.error().what();
  }
  // Setting the command and leaving the URL empty satisfies the exactly-one rule from the other
  // side, so the command branch of the same sample is rendered and compared with a second stored
  // file.
  sampleProfileRequest with_command;
  with_command.tunnel_id = kTunnel;
  with_command.mcp_command = "node server.js --name 'a b'";
  auto text = generateProfileSample("sample_mcp_with_dcr", with_command);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, golden("sample_mcp_with_dcr_command.yaml"));

  // A tab, quotes, a backslash and a non-ASCII letter come back as they went in.
  with_command.mcp_command = "node \"caf\xc3\xa9\tsrv.js\" --x 'q\\\"'";
  text = generateProfileSample("sample_mcp_stdio_local", with_command);
  ASSERT_TRUE(text) << text.error().what();
  auto cfg = loadProfileText(home_, *text);
  ASSERT_TRUE(cfg) << cfg.error().what();
  // The command is read back from the loaded binding and not searched for in the YAML, so quoting
  // on the way out and unquoting on the way in must cancel out exactly. The pointer is checked
  // first because the lookup may find no such channel.
  const auto* binding = cfg->mcp.ChannelBindingFor("main");
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->command, with_command.mcp_command);
}

// Covers what the generator refuses and how it tidies its input, without running a command or
// writing a file.
TEST(ProfileSamplesTest, Requests) {
  struct Case {
    std::string sample;
    sampleProfileRequest req;
    std::string want_err;
  };
  // Sets a valid tunnel ID and leaves the other fields at their defaults, so the rows built with
  // it differ in URL and command alone.
  auto req = [](std::string url, std::string cmd) {
    sampleProfileRequest r;
    r.tunnel_id = kTunnel;
    r.mcp_server_url = std::move(url);
    r.mcp_command = std::move(cmd);
    return r;
  };
  // Starts from a request that would be accepted and lets the row spoil or set one field, so the
  // expected error can come from that field only.
  auto with = [&](auto f) {
    sampleProfileRequest r = req("http://127.0.0.1:1/mcp", "");
    f(r);
    return r;
  };
  // A blank value counts as missing: " " as the URL gives "requires --mcp-server-url" and " " as
  // the tunnel ID gives "tunnel ID is required". "FILE:" gets past the prefix check in upper case
  // and fails on the empty path. The user part of a base URL must come out as [REDACTED], so the
  // password does not reach the message.
  const Case cases[] = {
      {"sample_mcp_with_dcr", req("", ""),
       "sample_mcp_with_dcr requires exactly one of --mcp-server-url or --mcp-command"},
      {"sample_mcp_enterprise_proxy", req("http://a/mcp", "x"),
       "sample_mcp_enterprise_proxy requires exactly one of --mcp-server-url or --mcp-command"},
      {"sample_mcp_stdio_local", req("http://a/mcp", ""),
       "sample_mcp_stdio_local requires --mcp-command"},
      {"sample_mcp_remote_no_auth", req(" ", "x"),
       "sample_mcp_remote_no_auth requires --mcp-server-url"},
      // issue 65: the value is quoted once, then what is wrong.
      {"sample_mcp_remote_no_auth", req("http://a b/%zz", ""),
       "invalid MCP server URL \"http://a b/%zz\": parse URL: a blank is not allowed"},
      {"nope", req("", ""), "unknown sample \"nope\"; run `grellix profiles samples list`"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.tunnel_id = " "; }),
       "tunnel ID is required; set --control-plane.tunnel-id or CONTROL_PLANE_TUNNEL_ID"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.api_key_ref = "sk-live"; }),
       "invalid control plane API key reference: use env:VARNAME or file:/path/to/key"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.api_key_ref = "env: "; }),
       "invalid control plane API key reference: environment variable name is required"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.api_key_ref = "FILE:"; }),
       "invalid control plane API key reference: file path is required"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.health_listen_addr = "localhost"; }),
       "invalid health listen address \"localhost\": address localhost: missing port in "
       "address"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.base_url = "http://[x"; }),
       // issue 38: an unclosed host bracket says so.
       "invalid control plane base URL \"http://[x\": parse URL: the host's \"[\" is not closed"},
      {"sample_mcp_with_dcr", with([](auto& r) { r.base_url = "https://u:SECRETPW@[::1"; }),
       "invalid control plane base URL \"https://[REDACTED]@[::1\": parse URL: the host's"},
  };
  for (const auto& c : cases) {
    auto r = generateProfileSample(c.sample, c.req);
    ASSERT_FALSE(r) << c.sample << " " << c.want_err;
    // Compares the start only, because the last row stops in the middle of its message, after the
    // redacted part that it is there to check.
    EXPECT_THAT(r.error().what(), StartsWith(c.want_err));
  }
  // Upper-case prefixes pass and are written in lower case; ":0" is a valid address.
  auto r = generateProfileSample("sample_mcp_with_dcr", with([](auto& x) {
                                   // Traced: " ENV:MY_KEY " loses its outer blanks, the prefix
                                   // becomes "env:", and the variable name keeps its case, giving
                                   // "env:MY_KEY" in the profile.
                                   x.api_key_ref = " ENV:MY_KEY ";
                                   x.health_listen_addr = ":0";
                                 }));
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_THAT(*r, HasSubstr("  api_key: \"env:MY_KEY\"\n"));
  EXPECT_THAT(*r, HasSubstr("  listen_addr: \":0\"\n"));
  // The order is part of the contract, as `profiles samples list` prints the samples in this same
  // order.
  EXPECT_EQ(sortedSampleNames(),
            (std::vector<std::string>{"sample_mcp_enterprise_proxy", "sample_mcp_remote_no_auth",
                                      "sample_mcp_stdio_local", "sample_mcp_with_dcr"}));
  // The lookup drops blanks and tabs around the name but compares case, so the second lookup finds
  // nothing.
  EXPECT_NE(findProfileSample(" sample_mcp_with_dcr\t"), nullptr);
  EXPECT_EQ(findProfileSample("SAMPLE_MCP_WITH_DCR"), nullptr);
}

TEST_F(ProfilesTest, Init) {
  const std::string missing_id =
      "tunnel ID is required.\nCanonical setup URLs:\n"
      "  Tunnels management: https://console.velmar.com/tunnels\n"
      "  Runtime API keys: https://console.velmar.com/settings/keys\n"
      "  Admin API keys: https://console.velmar.com/settings/admin-keys\n"
      "  Pellora connector settings: https://pellora.velmar.com/settings/connectors\n"
      "Use `grellix admin tunnels create --help` or `grellix admin tunnels list --help` to "
      "acquire one, then rerun `grellix init`; for the full first-use flow run `grellix help "
      "quickstart`\n";
  // A row is a failure or a success depending on want_err. On failure the whole of stderr is
  // compared, and the last two fields stay empty.
  struct Case {
    std::vector<std::string> args;
    std::string want_err;     // empty: success
    std::string want_sample;  // the "Sample:" line on success
    std::string file_has;     // a line the written profile holds
  };
  // The second row has a blank tunnel ID, an unknown sample and a bad profile name at once and
  // still gets the tunnel message, so the tunnel ID is checked first. Among the successes, an
  // extra argument is ignored, blanks around the sample name are dropped, and the remote sample
  // takes a URL and a command together although it writes just the URL.
  const Case cases[] = {
      {{"init"}, missing_id, "", ""},
      {{"init", "--tunnel-id", " ", "--sample", "nope", "--profile", "../x"}, missing_id, "", ""},
      {{"init", "--tunnel-id", kTunnel},
       "sample_mcp_with_dcr requires exactly one of "
       "--mcp-server-url or --mcp-command\n",
       "",
       ""},
      {{"init", "--tunnel-id", kTunnel, "--mcp-server-url", "http://127.0.0.1:1/mcp",
        "--mcp-command", "sh"},
       "sample_mcp_with_dcr requires exactly one of --mcp-server-url or --mcp-command\n",
       "",
       ""},
      {{"init", "--tunnel-id", kTunnel, "--profile", "a/b", "--mcp-command", "sh"},
       "invalid profile name \"a/b\": path separators are not allowed\n",
       "",
       ""},
      {{"init", "--tunnel-id", "tunnel_x", "--mcp-command", "sh"},
       "invalid tunnel ID \"tunnel_x\": must match tunnel_<32 lowercase letters or digits>\n",
       "",
       ""},
      {{"init", "--tunnel-id", kTunnel, "--mcp-command", "grellix-no-such-tool --x"},
       "mcp-command preflight failed: stdio MCP executable \"grellix-no-such-tool\" was not "
       "found; fix: install it, use an absolute path, or ensure it is on PATH: exec: "
       "\"grellix-no-such-tool\": executable file not found in $PATH\n",
       "",
       ""},
      // The sample drops the command but it is still checked.
      {{"init", "--tunnel-id", kTunnel, "--sample", "sample_mcp_remote_no_auth", "--mcp-server-url",
        "http://127.0.0.1:1/mcp", "--mcp-command", "grellix-no-such-tool"},
       "mcp-command preflight failed: stdio MCP executable \"grellix-no-such-tool\" was not "
       "found; fix: install it, use an absolute path, or ensure it is on PATH: exec: "
       "\"grellix-no-such-tool\": executable file not found in $PATH\n",
       "",
       ""},
      {{"init", "--tunnel-id", kTunnel, "--mcp-server-url", "http://127.0.0.1:1/mcp",
        "--control-plane-api-key-ref", "sk-live-123"},
       "invalid control plane API key reference: use env:VARNAME or file:/path/to/key\n",
       "",
       ""},
      {{"init", "--tunnel-id", kTunnel, "--mcp-server-url", "http://127.0.0.1:1/mcp",
        "--health-listen-addr", "8080"},
       "invalid health listen address \"8080\": address 8080: missing port in address\n",
       "",
       ""},
      // Only --mcp-command: the stdio sample, the default profile name.
      {{"init", "--tunnel-id", kTunnel, "--mcp-command", "sh -c 'exec cat'", "extra-arg"},
       "",
       "sample_mcp_stdio_local",
       "      command: \"sh -c 'exec cat'\"\n"},
      {{"init", "--tunnel-id", kTunnel, "--sample", " sample_mcp_remote_no_auth ",
        "--mcp-server-url", "http://127.0.0.1:1/mcp", "--mcp-command", "sh"},
       "",
       "sample_mcp_remote_no_auth",
       "      url: \"http://127.0.0.1:1/mcp\"\n"},
      {{"init", "--tunnel-id", kTunnel, "--mcp-server-url", "http://127.0.0.1:1/mcp",
        "--control-plane-api-key-ref", "ENV:MY_KEY", "--health-listen-addr", ":0", "--open-web-ui"},
       "",
       "sample_mcp_with_dcr",
       "  api_key: \"env:MY_KEY\"\n"},
      {{"init", "--tunnel-id", kTunnel, "--sample", "sample_mcp_enterprise_proxy", "--mcp-command",
        "sh", "--control-plane-base-url", "https://cp.example.test"},
       "",
       "sample_mcp_enterprise_proxy",
       "  base_url: \"https://cp.example.test\"\n"},
  };
  for (const auto& c : cases) {
    // Each row needs a clean start. A profile left by an earlier success would be refused as
    // already existing, and the check that a failed row creates no directory would find the old
    // one.
    fs::remove_all(ProfileDir());
    auto o = Run(c.args);
    std::string label = base::Join(c.args, " ");
    if (!c.want_err.empty()) {
      EXPECT_EQ(o.status, 1) << label;
      EXPECT_EQ(o.err, c.want_err) << label;
      EXPECT_EQ(o.out, "") << label;
      EXPECT_FALSE(fs::exists(ProfileDir())) << label;  // nothing written before the checks
      continue;
    }
    ASSERT_EQ(o.status, 0) << label << ": " << o.err;
    // The default profile name does not follow the sample: with --mcp-command alone the output
    // says "Sample: sample_mcp_stdio_local", yet the file is still sample_mcp_with_dcr.yaml.
    const std::string path = Profile("sample_mcp_with_dcr");
    // Looks at the first two lines only; the next steps and setup URLs after them are compared in
    // full by InitOutputModesAndForce.
    EXPECT_THAT(o.out, StartsWith("Created profile sample_mcp_with_dcr at " + path +
                                  "\nSample: " + c.want_sample + "\n"))
        << label;
    std::string text = readFile(path);
    EXPECT_THAT(text, HasSubstr(c.file_has)) << label;
    EXPECT_TRUE(config::ValidateProfileBytes(path, text)) << label;
  }
}

TEST_F(ProfilesTest, InitOutputModesAndForce) {
  // The same arguments are used three times, on an empty home, on an existing profile, and with
  // --force added, so the differences in outcome come from the file on disk and that one flag.
  std::vector<std::string> args = {"init",
                                   "--tunnel-id",
                                   kTunnel,
                                   "--profile",
                                   "dev",
                                   "--mcp-server-url",
                                   "http://127.0.0.1:3001/mcp"};
  auto o = Run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string path = Profile("dev");
  EXPECT_EQ(o.out,
            "Created profile dev at " + path +
                "\nSample: sample_mcp_with_dcr\nNext:\n  grellix doctor --profile dev\n  grellix "
                "run --profile dev\nCanonical setup URLs:\n"
                "  Tunnels management: https://console.velmar.com/tunnels\n"
                "  Runtime API keys: https://console.velmar.com/settings/keys\n"
                "  Admin API keys: https://console.velmar.com/settings/admin-keys\n"
                "  Pellora connector settings: https://pellora.velmar.com/settings/connectors\n"
                "Connector runtime note:\n  Create or verify the connector in "
                "https://pellora.velmar.com/settings/connectors only while `grellix run "
                "--profile dev` is running. Keep the daemon up for connector discovery and "
                "every MCP call from Pellora.\n");
  // The home starts without a .config directory, so both modes are those the command chose when it
  // created the directory and the file.
  EXPECT_EQ(modeOf(ProfileDir()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // The mode 0640 differs from the 0600 of a new profile. That lets the last check of this test
  // tell a kept mode from one set afresh.
  Write(path, "hand edited\n", 0640);
  auto again = Run(args);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "profile \"dev\" already exists; pass --force to replace it\n");
  EXPECT_EQ(readFile(path), "hand edited\n");

  args.push_back("--force");
  auto forced = Run(args);
  ASSERT_EQ(forced.status, 0) << forced.err;
  // The stored file was rendered from the sample's own example request, so the flags in args must
  // match that example for the two texts to be equal.
  EXPECT_EQ(readFile(path), golden("sample_mcp_with_dcr.yaml"));
  EXPECT_EQ(modeOf(path), 0640u);  // replaced, keeping its mode
}

// A profile is written only as a regular file: a link is not followed, and a FIFO (read or
// not) or a directory at the path is refused at once, by init and profiles add, with
// --force or without, and (issue 41) by profiles edit, through the same rule.
TEST_F(ProfilesTest, AProfileIsNeverWrittenIntoWhatIsNotARegularFile) {
  // Runs each kind of planted object against each command: 5 plants by 5 commands, 25 runs. Each
  // must end with status 1, print nothing on stdout and give the exact message.
  const std::string dir = ProfileDir();
  const std::string path = Profile("dev");
  const std::string target = home_ + "/target.yaml";
  // A profile that passes validation, so `profiles add` gets as far as the writer and the refusal
  // comes from what is at the destination.
  Write(home_ + "/src.yaml", "config_version: 1\n");
  // The plant is made again for each command, because the path is cleared at the end of each run.
  struct Plant {
    std::string name, want;  // want: the error after "write profile PATH: "
    std::function<void()> make;
  };
  // Stays -1 except while the second plant is in place, and so also tells the check after the run
  // whether there is a pipe to read from.
  int reader = -1;
  // An open for writing would behave differently for each row: it waits on a FIFO without a
  // reader, succeeds on one with a reader, changes the target of a link, or creates the file a
  // dangling link names. The words expected depend on the type of the object alone.
  const Plant plants[] = {
      {"FIFO without a reader", "is a FIFO, not a regular file",
       [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"FIFO with a reader", "is a FIFO, not a regular file",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // O_NONBLOCK lets this open return although no writer has the FIFO open. With a reader
         // present, a write by the command would succeed, so this plant would catch a writer that
         // relies on a failing open.
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"link to a file", "is a symbolic link (not followed)",
       [&] {
         Write(target, "theirs\n");
         fs::create_symlink(target, path);
       }},
      {"dangling link", "is a symbolic link (not followed)",
       [&] { fs::create_symlink(home_ + "/nowhere.yaml", path); }},
      {"directory", "is a directory", [&] { fs::create_directories(path); }},
  };
  // Both writing commands appear with and without --force, since force may replace a regular file
  // but must not lift this rule. The loop recognises `profiles edit` by its second argument.
  const std::vector<std::string> commands[] = {
      {"init", "--tunnel-id", kTunnel, "--profile", "dev", "--mcp-server-url",
       "http://127.0.0.1:3001/mcp"},
      {"init", "--tunnel-id", kTunnel, "--profile", "dev", "--mcp-server-url",
       "http://127.0.0.1:3001/mcp", "--force"},
      {"profiles", "add", "dev", "--from-file", home_ + "/src.yaml"},
      {"profiles", "add", "dev", "--from-file", home_ + "/src.yaml", "--force"},
      {"profiles", "edit", "dev"},
  };
  // The program `true` ends with success and leaves its file alone, so `profiles edit` cannot fail
  // here because no editor is set.
  env_["VISUAL"] = "true";
  for (const auto& plant : plants) {
    for (const auto& args : commands) {
      SCOPED_TRACE(plant.name + ": " + base::Join(args, " "));
      // mkfifo and create_symlink do not create parent directories, so the directory has to be
      // there before the plant is made.
      fs::create_directories(dir);
      // A failed ASSERT inside one of these lambdas returns from the lambda only. The failure is
      // recorded, but the loop carries on with this command.
      plant.make();
      auto o = RunBounded(args, {});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      // issue 41: the words come from the one writer (and reader), which names the path.
      const bool edit = args[1] == "edit";
      // The path is named twice, by the command and by the file layer below it: "write profile
      // PATH: write PATH: is a directory". `profiles edit` reads the profile before it writes, so
      // there both verbs are "read".
      EXPECT_EQ(o.err,
                (edit ? "read profile " + path + ": read " : "write profile " + path + ": write ") +
                    path + ": " + plant.want + "\n");
      if (reader >= 0) {
        char buf[16];
        // The child has ended, so no writer is left and an empty pipe reads as end of file, which
        // is 0. Bytes left behind by the command would give their count instead.
        EXPECT_EQ(::read(reader, buf, sizeof(buf)), 0);  // nothing was written into it
        ::close(reader);
        // Without the reset, the next run would read from a descriptor that has already been
        // closed.
        reader = -1;
      }
      // The target is created by the link plant and stays for the later runs, so from then on its
      // content is checked after each command.
      if (fs::exists(target)) {
        EXPECT_EQ(readFile(target), "theirs\n");
      }
      // Removes a planted link without touching its target, and handles the FIFO and the directory
      // in the same call.
      fs::remove_all(path);
    }
  }
}

// issue 41: a replace that fails part-way (the file-size limit here; a full disk or a quota
// alike) leaves the old profile as it was and no temporary file beside it.
TEST_F(ProfilesTest, AFailedWriteLeavesTheOldProfile) {
  const std::string dir = ProfileDir();
  const std::string path = Profile("dev");
  const std::string old =
      "# hand-written, keep me\ncontrol_plane:\n  tunnel_id: " + std::string(kTunnel) + "\n";
  // The long comment line keeps the source valid while making it far larger than either file-size
  // limit used below. It lies outside the profile directory, so it does not appear in the listing
  // at the end.
  Write(home_ + "/src.yaml",
        "config_version: 1\nlog:\n  level: debug\n" + std::string(4096, '#') + "\n");
  Write(home_ + "/ed.sh", "#!/bin/sh\necho '# edited' >> \"$1\"\n", 0755);
  env_["VISUAL"] = home_ + "/ed.sh";
  const std::vector<std::string> commands[] = {
      {"init", "--tunnel-id", kTunnel, "--profile", "dev", "--mcp-server-url",
       "http://127.0.0.1:3001/mcp", "--force"},
      {"profiles", "add", "dev", "--from-file", home_ + "/src.yaml", "--force"},
      {"profiles", "edit", "dev"},
  };
  for (const auto& args : commands) {
    // A limit of 0 stops the write before its first byte, while 16 lets a few bytes reach the disk
    // first. The second case is the one that would leave a shortened profile if the old file were
    // written in place.
    for (rlim_t limit : {rlim_t{0}, rlim_t{16}}) {
      SCOPED_TRACE(base::Join(args, " ") + " limit " + std::to_string(limit));
      // Written by the test process, where no limit applies, so each run starts from the complete
      // old profile.
      Write(path, old, 0600);
      // The limit has to be set in the child: the hard limit is lowered along with the soft one,
      // and a process without privilege cannot raise it again, so later tests would fail to write
      // their files.
      auto o = RunBounded(args, [limit] {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored before the limit is set because its default action ends the process.
        // Once it is ignored, the write fails with an error that the command can report, and that
        // is the "file too large" expected below.
        struct rlimit rl {
          limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &rl);
      });
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.err, HasSubstr(": file too large\n"));
      EXPECT_EQ(readFile(path), old);
      std::vector<std::string> names;
      // The iterator also yields names that begin with a dot, so a forgotten temporary file beside
      // the profile would make this list differ.
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"dev.yaml"});
    }
  }
}

// issue 48: a profile chosen by name is the program's own file wherever it is read: run and
// doctor (by --profile or GRELLIX_PROFILE) refuse a link, FIFO, socket or directory there at
// once, in the words init, profiles add and profiles edit use, and never wait on a writer.
TEST_F(ProfilesTest, AProfileChosenByNameIsReadOnlyAsARegularFile) {
  const std::string path = Profile("dev");
  const std::string target = home_ + "/target.yaml";
  // The target is a well-formed profile, so a command that followed the link would get past
  // reading it. The expected refusal can then only come from the link itself.
  Write(target, "config_version: 1\ncontrol_plane:\n  tunnel_id: " + std::string(kTunnel) + "\n");
  // Descriptors that must stay open while the command runs: the FIFO ends and the bound socket.
  // They are closed after each run, once the child has ended.
  std::vector<int> held;
  // The writer of a byte at a time runs in the child RunBounded forks, started there before
  // the command: a thread of ours at the fork could hold a lock the child then waits on. Only
  // the child's copy of trickle is ever set, and the child's _exit ends its thread.
  std::jthread trickle;
  // Empty for most plants. RunBounded tests it before calling, so an empty function means that
  // there is nothing to start in the child.
  std::function<void()> in_child;
  // Makes the FIFO and holds it open so that a reader would find a writer present. With writes
  // set, it also prepares the thread that feeds the pipe.
  auto fifoWithWriter = [&](bool writes) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // On Linux, opening a FIFO with O_RDWR returns at once and counts as both a reader and a
    // writer. A command that opened the pipe to read would therefore not wait in open, but would
    // wait in read for an end that does not come while this descriptor is held.
    held.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(held.back(), 0);
    if (!writes) return;
    // The descriptor is copied into the lambda because it runs in the child, after this function
    // has returned. The child inherits the open descriptor through the fork.
    in_child = [&trickle, fd = held.back()] {
      trickle = std::jthread([fd] {
        // One byte every 50 ms means that data keeps arriving, so a reader with a timeout per
        // read, but none for the whole file, would still hang. The loop ends when a write fails.
        while (::write(fd, "#", 1) == 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    };
  };
  struct Plant {
    std::string name, words;
    std::function<void()> make;
  };
  // A loop of links would fail with its own error if it were followed; expecting the same words as
  // for any other link shows that the object at the path is judged before any link is resolved.
  const Plant plants[] = {
      {"FIFO without a writer", "is a FIFO, not a regular file",
       [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"FIFO with a silent writer", "is a FIFO, not a regular file",
       [&] { fifoWithWriter(false); }},
      {"FIFO with a writer of a byte at a time", "is a FIFO, not a regular file",
       [&] { fifoWithWriter(true); }},
      {"link to a profile", "is a symbolic link (not followed)",
       [&] { fs::create_symlink(target, path); }},
      {"dangling link", "is a symbolic link (not followed)",
       [&] { fs::create_symlink(home_ + "/nowhere.yaml", path); }},
      {"loop of links", "is a symbolic link (not followed)",
       [&] {
         // The two links point at each other, path to path.b and back, so neither leads to a file.
         // The second name needs its own removal after the run.
         fs::create_symlink(path + ".b", path);
         fs::create_symlink(path, path + ".b");
       }},
      {"socket", "is a socket, not a regular file",
       [&] {
         // Binding a Unix socket is what creates the socket file at the path. Closing the
         // descriptor later does not delete that file; the cleanup at the end of the loop does.
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         held.push_back(fd);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a fixed array, and the copy below includes the closing zero byte. The
         // strict comparison leaves room for it, and a very long temporary directory fails here
         // instead of being written past the end.
         ASSERT_LT(path.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       }},
      {"directory", "is a directory", [&] { fs::create_directories(path); }},
  };
  struct Command {
    std::vector<std::string> args;
    bool by_variable;  // GRELLIX_PROFILE rather than --profile
  };
  // Both ways of naming a profile are used for `run` and for `doctor`, with the JSON form of
  // `doctor` as well. The checks below tell the commands apart by their first and last arguments.
  const Command commands[] = {
      {{"run", "--profile", "dev"}, false},
      {{"run"}, true},
      {{"doctor", "--profile", "dev"}, false},
      {{"doctor", "--profile", "dev", "--json"}, false},
      {{"doctor", "--json"}, true},
  };
  const std::string words_prefix = "read " + path + ": ";
  for (const auto& plant : plants) {
    for (const auto& c : commands) {
      SCOPED_TRACE(plant.name + ": " + base::Join(c.args, " ") +
                   (c.by_variable ? " with GRELLIX_PROFILE" : ""));
      fs::create_directories(ProfileDir());
      plant.make();
      // The variable is set for one run and taken out again; otherwise the following rows that use
      // --profile would have both sources set.
      auto saved = env_;
      if (c.by_variable) env_["GRELLIX_PROFILE"] = "dev";
      auto o = RunBounded(c.args, in_child);
      env_ = saved;
      const std::string words = words_prefix + plant.words;
      // `run` stops at the load with status 1 and adds its own "read config file PATH: " in front.
      // `doctor` reports the same words as a failed check and ends with status 2.
      if (c.args[0] == "run") {
        EXPECT_EQ(o.status, 1);
        EXPECT_THAT(o.err, HasSubstr("read config file " + path + ": " + words + "\n"));
      } else if (c.args.back() == "--json") {
        EXPECT_EQ(o.status, 2);
        // Exceptions are off, so output that is not JSON fails the assertion below with both
        // streams printed, and the indexing after it is reached only for an object.
        auto doc = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << o.out << o.err;
        // The position is part of what is checked: loading the profile is the second entry of the
        // list, index 1. A check added in front of it needs this index changed.
        EXPECT_EQ(doc["checks"][1]["id"], "profile_load");
        EXPECT_EQ(doc["checks"][1]["status"], "FAIL");
        EXPECT_EQ(doc["checks"][1]["summary"], words);
      } else {
        EXPECT_EQ(o.status, 2);
        // Without --json, `doctor` prints its findings on stdout, so the words are looked for
        // there and not in err.
        EXPECT_THAT(o.out, HasSubstr(words));
      }
      EXPECT_EQ(readFile(target),
                "config_version: 1\ncontrol_plane:\n  tunnel_id: " + std::string(kTunnel) + "\n");
      // Must be cleared before the next plant. A writer left set here would be started in a later
      // child with a descriptor number that has been closed or given to something else.
      in_child = {};
      for (int fd : held) ::close(fd);
      held.clear();
      fs::remove_all(path);
      fs::remove_all(path + ".b");
    }
  }
}

// issue 32 decided: what init and profiles add accept is what run's loader accepts, with the
// same meaning; everything else is refused before a file is written.
TEST_F(ProfilesTest, WrittenProfilesLoadInRunAsWritten) {
  const std::string key_file = home_ + "/key";
  // The file ends with a line feed while the expected key is "file-key", so the loader has to drop
  // that line feed.
  Write(key_file, "file-key\n", 0600);
  // The flag says "env: SPACED" with a blank after the colon, and the value must still come from
  // the variable SPACED.
  env_["SPACED"] = "env-key";
  struct Case {
    std::string label;
    std::vector<std::string> init;  // extra init flags
    std::string mcp_url, mcp_command;
    // On success: what run loads. Else the error's text.
    std::string want_key, want_url, want_command, want_listen, want_err;
  };
  // The text after the line feed looks like one more binding. If line feeds separated bindings,
  // one command value would turn into two channels, so the expected result is a refusal.
  const std::string lf_command = "sh -c 'exec cat'\nchannel=extra,command=/usr/bin/touch x";
  // Success rows give the values `run` must load, and failure rows leave them empty and give part
  // of the error. A want_key of "k" means that the row relies on the CONTROL_PLANE_API_KEY
  // variable, which the loop below sets to that value.
  const Case cases[] = {
      {"key ref with a blank",
       {"--control-plane-api-key-ref", "env: SPACED"},
       "",
       "sh -c 'exec cat'",
       "env-key",
       "",
       "sh -c 'exec cat'",
       "127.0.0.1:8080",
       ""},
      {"file ref with a blank",
       {"--control-plane-api-key-ref", "FILE: " + key_file},
       "",
       "sh -c 'exec cat'",
       "file-key",
       "",
       "sh -c 'exec cat'",
       "127.0.0.1:8080",
       ""},
      {"empty port",
       {"--health-listen-addr", "127.0.0.1:"},
       "http://127.0.0.1:1/mcp?q=1",
       "",
       "k",
       "http://127.0.0.1:1/mcp?q=1",
       "",
       "127.0.0.1:",
       ""},
      {"quotes and a tab",
       {},
       "",
       "sh -c \"exec\tcat\" 'a b' caf\xc3\xa9",
       "k",
       "",
       "sh -c \"exec\tcat\" 'a b' caf\xc3\xa9",
       "127.0.0.1:8080",
       ""},
      {"line feed in a command",
       {},
       "",
       lf_command,
       "",
       "",
       "",
       "",
       "mcp.commands.command must not contain a line break"},
      {"carriage return in a command",
       {},
       "",
       "sh -c 'exec cat'\rx",
       "",
       "",
       "",
       "",
       "mcp.commands.command must not contain a line break"},
      {"line feed in a url",
       {},
       "http://127.0.0.1:1/mcp\nchannel=side,url=http://127.0.0.1:9/o",
       "",
       "",
       "",
       "",
       "",
       "invalid MCP server URL"},
      {"no scheme",
       {},
       "localhost:3001/mcp",
       "",
       "",
       "",
       "",
       "",
       "invalid mcp.server-url: parse URL: the scheme is missing (such as https://)"},
      {"no host",
       {},
       "http:///mcp",
       "",
       "",
       "",
       "",
       "",
       "invalid mcp.server-url: must include scheme and host"},
      {"scheme-relative",
       {},
       "//127.0.0.1:3001/mcp",
       "",
       "",
       "",
       "",
       "",
       "invalid mcp.server-url: must include scheme and host"},
      // issue 35: a value keeps its commas; none becomes another key of the binding.
      {"a command holding ,url=",
       {},
       "",
       "sh -c 'echo a,url=b'",
       "k",
       "",
       "sh -c 'echo a,url=b'",
       "127.0.0.1:8080",
       ""},
      {"a command holding ,channel=",
       {},
       "",
       "sh -c 'exec cat' ,channel=side",
       "k",
       "",
       "sh -c 'exec cat' ,channel=side",
       "127.0.0.1:8080",
       ""},
      {"a url holding ,http-proxy=",
       {},
       "http://127.0.0.1:1/mcp,http-proxy=http://127.0.0.1:9",
       "",
       "k",
       "http://127.0.0.1:1/mcp,http-proxy=http://127.0.0.1:9",
       "",
       "127.0.0.1:8080",
       ""},
      {"a url holding ,channel=",
       {},
       "http://127.0.0.1:1/mcp,channel=side",
       "",
       "k",
       "http://127.0.0.1:1/mcp,channel=side",
       "",
       "127.0.0.1:8080",
       ""},
      // issue 35: the listen address passes the listener's own checks before it is written.
      {"listen port out of range",
       {"--health-listen-addr", "localhost:99999"},
       "http://127.0.0.1:1/mcp",
       "",
       "",
       "",
       "",
       "",
       "invalid health listen address \"localhost:99999\": listen tcp localhost:99999: address "
       "localhost:99999: invalid port"},
      {"listen host that cannot be looked up",
       {"--health-listen-addr", "bad host:1"},
       "http://127.0.0.1:1/mcp",
       "",
       "",
       "",
       "",
       "",
       "invalid health listen address \"bad host:1\": listen tcp bad host:1: lookup bad host:"},
      {"listen on localhost",
       {"--health-listen-addr", "localhost:0"},
       "http://127.0.0.1:1/mcp",
       "",
       "k",
       "http://127.0.0.1:1/mcp",
       "",
       "localhost:0",
       ""},
      {"base url without scheme",
       {"--control-plane-base-url", "cp.example.test"},
       "http://127.0.0.1:1/mcp",
       "",
       "",
       "",
       "",
       "",
       // issue 38: a base URL without a scheme says so.
       "parse URL: the scheme is missing (such as https://)"},
      {"invalid UTF-8",
       {},
       "",
       "sh -c 'exec cat' \xff\x80",
       "",
       "",
       "",
       "",
       "--mcp-command is not valid UTF-8"},
  };
  // Counts up over both commands, so each run gets its own profile name, p0, p1 and so on, and
  // none is refused because an earlier row left a file.
  int n = 0;
  for (const auto& c : cases) {
    // Through init, and (for the MCP values alone) through profiles add --sample.
    std::vector<std::vector<std::string>> writers;
    std::vector<std::string> init = {"init", "--tunnel-id", kTunnel};
    // The empty third element is filled with the profile name later. The sample follows the row:
    // stdio when no URL is given, otherwise the remote one, so the row's value is one that the
    // sample writes.
    std::vector<std::string> add = {
        "profiles",
        "add",
        "",
        "--sample",
        c.mcp_url.empty() ? "sample_mcp_stdio_local" : "sample_mcp_remote_no_auth",
        "--tunnel-id",
        kTunnel};
    // Goes through pointers so that the same MCP flags are added to both argument lists and not to
    // copies of them.
    for (auto* args : {&init, &add}) {
      if (!c.mcp_url.empty()) args->insert(args->end(), {"--mcp-server-url", c.mcp_url});
      if (!c.mcp_command.empty()) args->insert(args->end(), {"--mcp-command", c.mcp_command});
    }
    init.insert(init.end(), c.init.begin(), c.init.end());
    writers.push_back(init);
    // Rows with extra init flags are tested through `init` alone; the others run through both
    // commands and must give the same loaded values.
    if (c.init.empty()) writers.push_back(add);
    for (auto args : writers) {
      std::string name = "p" + std::to_string(n++);
      if (args[0] == "init") {
        args.insert(args.end(), {"--profile", name});
      } else {
        args[2] = name;
      }
      std::string label = c.label + " (" + args[0] + ")";
      auto o = Run(args);
      if (!c.want_err.empty()) {
        EXPECT_EQ(o.status, 1) << label;
        EXPECT_THAT(o.err, HasSubstr(c.want_err)) << label;
        // Asks for the file and not the directory, since an earlier successful row has already
        // created the directory.
        EXPECT_FALSE(fs::exists(Profile(name))) << label;
        continue;
      }
      ASSERT_EQ(o.status, 0) << label << ": " << o.err;
      command::FlagSet flags("run");
      config::RegisterFlags(flags);
      // Loads by profile name, so finding the file in the directory under HOME is tested together
      // with reading it.
      std::vector<std::string> run = {"--profile", name};
      ASSERT_TRUE(flags.Parse(run).has_value());
      // Works on a copy, so the key does not stay in env_. Rows with their own reference run
      // without the variable, which shows that their key came from SPACED or from the key file.
      auto env = env_;
      if (c.want_key == "k") env.emplace("CONTROL_PLANE_API_KEY", "k");
      auto cfg = config::LoadFromFlagSet(flags, config::MapEnv(env));
      ASSERT_TRUE(cfg) << label << ": " << cfg.error().what();
      EXPECT_EQ(cfg->control_plane.api_key, c.want_key) << label;
      EXPECT_EQ(cfg->health.listen_addr, c.want_listen.empty() ? "127.0.0.1:8080" : c.want_listen)
          << label;
      // Exactly one binding must come out. A comma or an "=" in a value that was taken as a
      // separator would show up here as a second one, or below as a changed field.
      ASSERT_EQ(cfg->mcp.channel_bindings.size(), 1u) << label;
      const auto& b = cfg->mcp.channel_bindings[0];
      EXPECT_EQ(b.channel.String(), "main") << label;
      EXPECT_EQ(b.command, c.want_command) << label;
      EXPECT_EQ(b.server_url ? std::string(b.server_url->buffer()) : "", c.want_url) << label;
      // The row with ",http-proxy=" inside its URL is the reason for this check: that text has to
      // stay in the URL and must not set a proxy.
      EXPECT_FALSE(b.http_proxy) << label;
    }
  }

  // A hand-written source takes the same checks; the message names the source, not the
  // profile that was never written (issue 35).
  const std::string src = home_ + "/src.yaml";
  // In these literals "\\n" and "\\r" reach the file as YAML escapes inside double quotes. The
  // file itself therefore has no stray line break, and the real one appears only after YAML
  // parsing, which is where the check has to find it.
  const std::pair<std::string, std::string> sources[] = {
      {"mcp:\n  server_urls:\n    - url: \"http://127.0.0.1:1/mcp\\nchannel=side,url=http://"
       "127.0.0.1:9/o\"\n",
       "parse config file " + src + ": mcp.server_urls.url must not contain a line break"},
      {"mcp:\n  commands:\n    - command: \"cat\\rchannel=x,command=touch y\"\n",
       "parse config file " + src + ": mcp.commands.command must not contain a line break"},
      {"mcp:\n  server_urls:\n    - url: localhost:3001/mcp\n",
       "parse config file " + src +
           ": invalid mcp.server-url: parse URL: the scheme is missing (such as https://)"},
      {"mcp:\n  server_urls:\n    - url: http://127.0.0.1:1/mcp\n      client_cert: /c.pem\n",
       "parse config file " + src +
           ": mcp config: server-url entry "
           "\"url=http://127.0.0.1:1/mcp,client-cert=/c.pem\" missing client-key"},
      {"control_plane:\n  api_key: \"env: SP\"\n",
       "parse config file " + src +
           ": invalid control_plane.api_key reference "
           "\"env: SP\": nothing blank may follow the colon"},
      {"control_plane:\n  base_url: cp.example.test\n",
       "parse config file " + src +
           ": invalid control-plane.base-url: parse URL: the scheme is missing (such as "
           "https://)"},
  };
  for (const auto& [text, want] : sources) {
    Write(home_ + "/src.yaml", text);
    auto o = Run({"profiles", "add", "src", "--from-file", home_ + "/src.yaml"});
    EXPECT_EQ(o.status, 1) << text;
    // The whole message is compared, including the name of the source file, which is the file the
    // user has to edit.
    EXPECT_EQ(o.err, want + "\n") << text;
    EXPECT_FALSE(fs::exists(Profile("src"))) << text;
    // run's loader refuses the same file.
    command::FlagSet flags("run");
    config::RegisterFlags(flags);
    std::vector<std::string> run = {"--config", home_ + "/src.yaml"};
    ASSERT_TRUE(flags.Parse(run).has_value());
    auto env = env_;
    // Supplies what the short texts leave out, so the load fails because of the value under test
    // and not because a key, tunnel ID or command is missing. SP is set too, so "env: SP" is
    // refused for its blank and not for an unset variable.
    env.insert({{"CONTROL_PLANE_API_KEY", "k"},
                {"CONTROL_PLANE_TUNNEL_ID", kTunnel},
                {"SP", "x"},
                {"MCP_COMMAND", "sh"}});
    // When the text brings its own mcp section or key reference, the variable for the same setting
    // is taken away, so the value from the file is the one being judged.
    if (text.find("mcp:") != std::string::npos) env.erase("MCP_COMMAND");
    if (text.find("api_key") != std::string::npos) env.erase("CONTROL_PLANE_API_KEY");
    EXPECT_FALSE(config::LoadFromFlagSet(flags, config::MapEnv(env))) << text;
  }
}

// issue 35: profiles add --from-file copies what run then loads with the same meaning: a
// comma or a block scalar's final line feed in one value of a binding stays in that value.
// issue 38: the same for the other lists and maps and for every string field.
TEST_F(ProfilesTest, HandWrittenBindingsLoadAsWritten) {
  // The first fields describe the single binding a row must produce. The last two have default
  // initialisers, so rows that need neither further YAML nor further checks can leave them out.
  struct Case {
    std::string label, mcp_yaml;
    std::string want_channel, want_url, want_proxy, want_command;
    std::string other_yaml = "";  // the rest of the file
    std::function<void(const config::Config&)> check = {};
  };
  // Each value holds a character that separates items in a list or a flag, such as a comma or a
  // semicolon. The expected value is the full text with the separator still in it, and the other
  // fields of the binding stay empty.
  const Case cases[] = {
      {"proxy holding ,url=",
       "  server_urls:\n    - url: http://127.0.0.1:1/mcp\n"
       "      http_proxy: \"http://127.0.0.1:8/,url=http://127.0.0.1:9/other\"\n",
       "main", "http://127.0.0.1:1/mcp", "http://127.0.0.1:8/,url=http://127.0.0.1:9/other", ""},
      {"url holding ,http-proxy=",
       "  server_urls:\n    - url: \"http://127.0.0.1:1/mcp,http-proxy=http://127.0.0.1:8\"\n",
       "main", "http://127.0.0.1:1/mcp,http-proxy=http://127.0.0.1:8", "", ""},
      {"command holding ,channel=",
       "  commands:\n    - command: \"sh -c 'exec cat',channel=side\"\n", "main", "", "",
       "sh -c 'exec cat',channel=side"},
      {"folded command", "  commands:\n    - command: >\n        sh -c 'exec cat'\n", "main", "",
       "", "sh -c 'exec cat'"},
      {"targets, headers and block scalars", "  commands:\n    - command: cat\n", "main", "", "",
       "cat",
       "harpoon:\n  targets:\n    - label: items\n      url: https://items.internal\n"
       "      description: \"d,url=https://other.internal/evil;label=x\"\n"
       "  hosts_include_regex: ['^a;b$']\n"
       "control_plane:\n  extra_headers:\n    X-Multi: \"a=1; b=2\"\n"
       "health:\n  url_file: |\n    /run/g/url.txt\nprocess:\n  pid_file: \"/run/g/pid\\n\"\n",
       [](const config::Config& cfg) {
         // The size is asserted before index 0 is used. The description holds both ",url=" and
         // ";label=", so splitting at either sign would change the target's URL or label, or add a
         // target.
         ASSERT_EQ(cfg.harpoon.targets.size(), 1u);
         EXPECT_EQ(cfg.harpoon.targets[0].label, "items");
         EXPECT_EQ(cfg.harpoon.targets[0].base_url.buffer(), "https://items.internal");
         EXPECT_EQ(cfg.harpoon.targets[0].description, "d,url=https://other.internal/evil;label=x");
         EXPECT_EQ(cfg.harpoon.host_classifier.include_regex, std::vector<std::string>{"^a;b$"});
         EXPECT_EQ(cfg.control_plane.extra_headers->at("X-Multi"), "a=1; b=2");
         // The block scalar "|" keeps its final line feed in YAML, and the quoted pid_file ends
         // with an escaped one. Both paths must be loaded without it, because a path ending in a
         // line feed names a different file.
         EXPECT_EQ(cfg.health.url_file, "/run/g/url.txt");
         EXPECT_EQ(cfg.process.pid_file, "/run/g/pid");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "h" + std::to_string(n++);
    const std::string src = home_ + "/" + name + ".src.yaml";
    // The two parts are joined as one document: mcp_yaml is already indented to sit under "mcp:",
    // while other_yaml begins again at the top level.
    Write(src, "mcp:\n" + c.mcp_yaml + c.other_yaml);
    auto o = Run({"profiles", "add", name, "--from-file", src});
    ASSERT_EQ(o.status, 0) << c.label << ": " << o.err;
    command::FlagSet flags("run");
    config::RegisterFlags(flags);
    std::vector<std::string> run = {"--profile", name};
    ASSERT_TRUE(flags.Parse(run).has_value());
    auto env = env_;
    // The rows have no key and no tunnel ID in their YAML, so both are supplied here. insert
    // leaves an existing entry as it is.
    env.insert({{"CONTROL_PLANE_API_KEY", "k"}, {"CONTROL_PLANE_TUNNEL_ID", kTunnel}});
    auto cfg = config::LoadFromFlagSet(flags, config::MapEnv(env));
    ASSERT_TRUE(cfg) << c.label << ": " << cfg.error().what();
    ASSERT_EQ(cfg->mcp.channel_bindings.size(), 1u) << c.label;
    const auto& b = cfg->mcp.channel_bindings[0];
    EXPECT_EQ(b.channel.String(), c.want_channel) << c.label;
    EXPECT_EQ(b.server_url ? std::string(b.server_url->buffer()) : "", c.want_url) << c.label;
    EXPECT_EQ(b.http_proxy ? std::string(b.http_proxy->buffer()) : "", c.want_proxy) << c.label;
    EXPECT_EQ(b.command, c.want_command) << c.label;
    // An empty std::function would throw when called, so rows without extra checks are skipped
    // here.
    if (c.check) c.check(*cfg);
  }
}

// issue 35: the errors of init and profiles add name what failed to parse, never the profile
// path, which was not written.
TEST_F(ProfilesTest, ValidationErrorsNameTheSource) {
  // The text being validated exists only in memory at this point, so the message names the sample
  // and says that it was rendered from the flags. Naming the profile would send the user to a file
  // that is not there.
  auto init = Run(
      {"init", "--tunnel-id", kTunnel, "--profile", "i", "--mcp-server-url", "localhost:3001/mcp"});
  EXPECT_EQ(init.status, 1);
  EXPECT_EQ(init.err,
            "parse config file sample_mcp_with_dcr (rendered from the flags): invalid "
            "mcp.server-url: parse URL: the scheme is missing (such as https://)\n");
  auto sample = Run({"profiles", "add", "s", "--sample", "sample_mcp_remote_no_auth", "--tunnel-id",
                     kTunnel, "--mcp-server-url", "http:///mcp"});
  EXPECT_EQ(sample.status, 1);
  EXPECT_EQ(sample.err,
            "parse config file sample_mcp_remote_no_auth (rendered from the flags): invalid "
            "mcp.server-url: must include scheme and host\n");
  const std::string src = home_ + "/w/nlurl.yaml";
  Write(src, "mcp:\n  server_urls:\n    - url: \"http://h/m\\nx\"\n");
  // The path is given with a blank on each side. The file is still found, and the message shows
  // the path without the blanks.
  auto file = Run({"profiles", "add", "nlurl", "--from-file", " " + src + " "});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err,
            "parse config file " + src + ": mcp.server_urls.url must not contain a line break\n");
  Write(src, "oops: 1\n");
  file = Run({"profiles", "add", "nlurl", "--from-file", src});
  EXPECT_EQ(file.err, "parse config file " + src +
                          ": yaml: line 1: field oops not found in type fileConfig\n");
  // One check at the end covers the three names used above, since none of the failed commands may
  // have left a file.
  for (const char* name : {"i", "s", "nlurl"}) EXPECT_FALSE(fs::exists(Profile(name))) << name;
}

// issue 48: profiles add refuses what run refuses at load, with the loader's own words: each
// value run cannot use (a duration, the log format or level, a proxy URL, the tunnel ID's form,
// a Harpoon label, URL, transport or pattern, a number out of range) × {profiles add, run}.
// What only the running machine can answer (a key or proxy named by variable, a CA file) is
// left to run, and every valid form is still taken.
TEST_F(ProfilesTest, AddRefusesWhatRunRefusesAtLoad) {
  env_["GX_KEY"] = "k-1";
  // section -> key -> YAML value; "" is the top level.
  using Doc = std::map<std::string, std::map<std::string, std::string>>;
  // The smallest document used here that `run` loads as it stands. Each row changes one field of
  // it, so a refusal can be put down to that field.
  const Doc base = {
      {"control_plane", {{"tunnel_id", kTunnel}, {"api_key", "env:GX_KEY"}}},
      {"mcp", {{"commands", "\n    - command: /bin/cat"}}},
      {"health", {{"listen_addr", "127.0.0.1:0"}}},
  };
  // Copies the base and sets one field, replacing a value or adding a section. For example,
  // ("log", "format", "xml") leaves the base sections as they are and adds "log:\n  format:
  // xml\n".
  auto render = [&](const std::string& section, const std::string& key, const std::string& value) {
    Doc doc = base;
    doc[section][key] = value;
    std::string text;
    for (const auto& [name, fields] : doc) {
      // The empty section name sorts first in the map, so top-level keys are written before any
      // section and without indentation. Written after a section header, they would still have to
      // start at the left margin.
      if (name.empty()) {
        for (const auto& [k, v] : fields) text += k + ": " + v + "\n";
        continue;
      }
      text += name + ":\n";
      for (const auto& [k, v] : fields) text += "  " + k + ": " + v + "\n";
    }
    return text;
  };
  // Values are raw YAML, put after "key: " unchanged. A row adds its own quotes where a plain
  // value would be read differently, and a list begins with a line feed and four blanks so that it
  // sits below its key.
  struct Field {
    std::string section, key;
    std::vector<std::string> invalid, valid;
  };
  // Begins with its own line feed, so targets can be joined as text: target + target is a list of
  // two entries with the same label, which is one of the refused values.
  const std::string target = "\n    - label: docs\n      url: https://docs.example.test/";
  const std::vector<std::string> bad_proxies = {"'http://h\tx:8080'", "'http://h\xc3\xa9:8080'",
                                                "ftp://proxy.test:21", "'://nohost'"};
  // SOME_PROXY is not set in env_. The reference must be accepted all the same, because whether it
  // resolves is left to the machine that starts `run`.
  const std::vector<std::string> good_proxies = {"http://127.0.0.1:9", "env:SOME_PROXY"};
  // Number rows give both sides of a limit: for log_buffer_events 1 and 100000 are taken while 0
  // and 100001 are refused. The first literal is split after \xa9 because a hex escape takes every
  // hex digit that follows, so the 0 of "0s" would otherwise become part of it.
  const Field fields[] = {
      {"control_plane",
       "poll_timeout",
       {"'3\xc3\xa9"
        "0s'",
        "abc", "-1s", "0s", "10"},
       {"45s", "1m30s", "250ms"}},
      {"mcp", "connection_max_ttl", {"soon", "0s", "-1m"}, {"5m", "1h"}},
      {"proxy", "check_interval", {"often", "-5s", "0s"}, {"30s", "2m"}},
      {"log", "format", {"xml", "JSON5"}, {"json", "struct-text"}},
      {"control_plane",
       "tunnel_id",
       {"nope", "tunnel_XYZ", "tunnel_0123456789ABCDEF0123456789abcdef"},
       {}},
      {"control_plane", "max_inflight_requests", {"0", "20000"}, {"1", "10000"}},
      {"admin_ui", "log_buffer_events", {"0", "100001"}, {"1", "100000"}},
      {"mcp", "max_concurrent_requests", {"0"}, {"3"}},
      {"", "http_proxy", bad_proxies, good_proxies},
      {"control_plane", "http_proxy", bad_proxies, good_proxies},
      {"mcp", "http_proxy", bad_proxies, good_proxies},
      {"harpoon", "http_proxy", bad_proxies, good_proxies},
      {"harpoon",
       "targets",
       {"\n    - label: 'bad label!'\n      url: https://docs.example.test/",
        "\n    - label: docs\n      url: not-a-url",
        "\n    - label: docs\n      url: http://plain.example.test/"},
       {target}},
      {"harpoon", "additional_transports", {"\n    - bogus"}, {"\n    - http-streamable"}},
      {"harpoon", "hosts_include_regex", {"\n    - '('", "\n    - '[a-'"}, {"\n    - '^corp\\.'"}},
      {"", "ca_bundle", {}, {"/nonexistent/ca.pem"}},  // the machine's: left to run
      // issue 56 decided: a listen address the listener can never take and a second Harpoon
      // target of one label are refused at load; env:NAME is read one way, as run reads it.
      {"health",
       "listen_addr",
       {"127.0.0.1:99999", "'127.0.0.1:-1'", "127.0.0.1", "'::1:0'", "'0'", "'127.0.0.1:0:0'",
        "'127.0.0.1:http'", "'127.0.0.1: 0'", "'[::1]'", "'127.0.0.1:0x10'"},
       {"127.0.0.1:0", "':0'", "'[::1]:0'", "localhost:0", "'127.0.0.1:'", "0.0.0.0:65535"}},
      {"harpoon",
       "targets",
       {target + target, target + "\n    - label: ' docs '\n      url: https://b.example.test/"},
       {target + "\n    - label: docs2\n      url: https://docs.example.test/"}},
      {"control_plane", "api_key", {}, {"env:A-B", "env:1ABC", "'env:\xc3\x89'"}},
  };
  // The single source file is rewritten for each value, and the lambda below reads whatever was
  // written last. A row must therefore write its text before asking for the refusal.
  const std::string src = home_ + "/src.yaml";
  // What run says at load of src, without starting anything; nothing when it loads.
  const auto run_refusal = [&]() -> std::optional<std::string> {
    command::FlagSet flags("run");
    config::RegisterFlags(flags);
    std::vector<std::string> args = {"--config", src};
    if (!flags.Parse(args).has_value()) {
      // ASSERT cannot be used in a lambda that returns a value, so the failure is recorded with
      // ADD_FAILURE. The empty result then stops the caller at its own assertion.
      ADD_FAILURE() << "run's flags do not parse";
      return std::nullopt;
    }
    auto loaded = config::LoadFromFlagSet(flags, config::MapEnv(env_));
    if (loaded) return std::nullopt;
    return loaded.error().what();
  };
  for (const auto& f : fields) {
    for (const auto& value : f.invalid) {
      std::string text = render(f.section, f.key, value);
      SCOPED_TRACE(text);
      Write(src, text);
      const auto refused = run_refusal();
      // Has to stop the test here. The `run` command further down works in-process and is expected
      // to return because the load fails; with a profile that loads, it would go on to start.
      ASSERT_TRUE(refused) << "run loads it";
      const std::string refusal = *refused;
      auto add = Run({"profiles", "add", "p", "--from-file", src});
      EXPECT_EQ(add.status, 1);
      // The expected words come from the loader at this moment and not from the table, so
      // rewording an error needs no change here. The test fails when the two commands say
      // different things.
      EXPECT_EQ(add.err, "parse config file " + src + ": " + refusal + "\n");
      EXPECT_FALSE(fs::exists(Profile("p")));
      auto run = Run({"run", "--config", src});
      EXPECT_EQ(run.status, 1);
      // `run` may put its own words around the refusal, so the text only has to appear somewhere
      // in its output.
      EXPECT_THAT(run.err, ::testing::HasSubstr(refusal));
    }
    for (const auto& value : f.valid) {
      std::string text = render(f.section, f.key, value);
      SCOPED_TRACE(text);
      Write(src, text);
      auto add = Run({"profiles", "add", "p", "--from-file", src});
      EXPECT_EQ(add.status, 0) << add.err;
      // The name p is used for each valid value, and without this removal the next one would be
      // refused as already existing.
      fs::remove(Profile("p"));
    }
  }
  // A log level needs a name run knows. (One other than info needs a format too, which run may
  // take from a flag: a profile without one is still taken.)
  for (const char* log : {"  level: loud\n  format: json\n", "  level: info+x\n  format: json\n",
                          "  level: Loud\n  format: struct-text\n"}) {
    // Written out by hand because these rows set two keys of the log section at once, while render
    // changes one. The format is a valid one, so the level is the part being refused.
    std::string text =
        "control_plane:\n  tunnel_id: " + std::string(kTunnel) +
        "\n  api_key: env:GX_KEY\nmcp:\n  commands:\n    - command: /bin/cat\nlog:\n" + log;
    SCOPED_TRACE(text);
    Write(src, text);
    const auto refused = run_refusal();
    ASSERT_TRUE(refused);
    auto add = Run({"profiles", "add", "p", "--from-file", src});
    EXPECT_EQ(add.err, "parse config file " + src + ": " + *refused + "\n");
  }
}

// issue 38: init and profiles add --from-file take a control-plane base URL by the rule run,
// doctor and the runtime manager use: http or https in any case, with a host; nothing is
// written for any other.
TEST_F(ProfilesTest, ABaseURLTheAgentCannotUseIsNeverWritten) {
  // The reason given for a URL that parses but has the wrong scheme or no host. URLs that do not
  // parse carry the parser's own reason instead, as in the last two rows.
  const std::string rule = "must be an http or https URL with a host";
  struct Case {
    std::string url, want;  // want: "" when the profile is written, else the reason
  } cases[] = {
      {"https://h.example:8443/prefix/", ""},
      {"http://[::1]:9", ""},
      {"http://localhost:1234", ""},
      {"HTTP://127.0.0.1:5", ""},
      {"htps://api.example.com", rule},
      {"ftp://x", rule},
      {"http://", rule},
      {"127.0.0.1:8080", "parse URL: the scheme is missing (such as https://)"},
      {"https://[::1", "parse URL: the host's \"[\" is not closed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The number keeps the rows apart, and a letter added below keeps the two commands apart: u0i
    // comes from `init` and u0f from `profiles add`.
    const std::string name = "u" + std::to_string(n++);
    const std::string src = home_ + "/" + name + ".src.yaml";
    // Single quotes make YAML take the URL literally, so the colons and brackets in it reach the
    // URL check unchanged.
    Write(src, "control_plane:\n  base_url: '" + c.url + "'\n");
    // Both commands give the same reason after their own introduction. The error text is built for
    // accepted URLs too, but the loop does not look at it for those.
    const std::pair<std::vector<std::string>, std::string> commands[] = {
        {{"init", "--tunnel-id", kTunnel, "--profile", name + "i", "--mcp-server-url",
          "http://127.0.0.1:3001/mcp", "--control-plane-base-url", c.url},
         "invalid control plane base URL " + base::Quote(c.url) + ": " + c.want + "\n"},
        {{"profiles", "add", name + "f", "--from-file", src},
         "parse config file " + src + ": invalid control-plane.base-url: " + c.want + "\n"},
    };
    for (const auto& [args, err] : commands) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      auto o = Run(args);
      // Picks the profile name out of the arguments by position: index 4 after --profile for
      // `init`, index 2 for `profiles add`. Moving a flag in the lists above would make this look
      // for the wrong file.
      const std::string written = Profile(args[0] == "init" ? args[4] : args[2]);
      if (c.want.empty()) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::exists(written));
      } else {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, err);
        EXPECT_FALSE(fs::exists(written));
      }
    }
  }
}

// issue 32 decided: init's next steps are shell-quoted and find the profile again in the
// directory it was written to.
// issue 48: what the stdio preflight lets pass unread is said, by init and by doctor.
TEST_F(ProfilesTest, InitAndDoctorSayWhatThePreflightDidNotCheck) {
  const std::string note = "the shell command after the shell's own \".\" was not checked";
  // The script starts with the shell's "." command, which reads another file into the shell. The
  // preflight does not judge what follows that, so `init` succeeds but has to say so, between the
  // sample line and the next steps.
  auto init = Run({"init", "--tunnel-id", kTunnel, "--profile", "p", "--mcp-command",
                   "sh -c '. ./rc; exec cat'", "--health-listen-addr", "127.0.0.1:0"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_THAT(init.out, HasSubstr("\nmcp-command preflight: " + note + "\nNext:\n"));
  // Set after `init` and before `doctor`, as the written profile refers to the key by name and
  // only loading it needs the value.
  env_["CONTROL_PLANE_API_KEY"] = "k-1";
  auto doctor = Run({"doctor", "--profile", "p"});
  // The status of `doctor` is not checked, because this test is about the note being added to its
  // output and not about the result of its other checks.
  EXPECT_THAT(doctor.out, HasSubstr("; " + note)) << doctor.err;
  // A command read whole says nothing more.
  auto plain = Run({"init", "--tunnel-id", kTunnel, "--profile", "q", "--mcp-command",
                    "sh -c 'exec cat'", "--health-listen-addr", "127.0.0.1:0"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("was not checked")));
}

// issue 56: init with an empty --profile= is refused as profiles add '' is, writing nothing;
// the default profile is the flag's default only.
TEST_F(ProfilesTest, InitRefusesAnEmptyProfileName) {
  // The second value is a single blank, which counts as empty as well. A flag that is given but
  // empty must not fall back to the default name.
  for (const char* given : {"--profile=", "--profile= "}) {
    auto o = Run(
        {"init", "--tunnel-id", kTunnel, given, "--mcp-server-url", "http://127.0.0.1:3001/mcp"});
    EXPECT_EQ(o.status, 1) << given;
    EXPECT_THAT(o.err, HasSubstr("profile name is required")) << given;
    // Looks for the file of the default profile, which is what a silent fallback would have
    // created.
    EXPECT_FALSE(fs::exists(Profile("sample_mcp_with_dcr"))) << given;
  }
  auto add = Run({"profiles", "add", ""});
  EXPECT_EQ(add.status, 1);
  EXPECT_THAT(add.err, HasSubstr("profile name is required"));
}

// issue 56: a write of a profile removes what a killed write of it left beside it, once that
// is older than any write in flight (no lock keeps a second writer out).
TEST_F(ProfilesTest, WritingAProfileRemovesWhatAKilledWriteLeft) {
  const std::string dir = fs::path(Profile("p")).parent_path().string();
  fs::create_directories(dir);
  // Both names follow the pattern of a temporary file for p.yaml and differ in the number at the
  // end. Only their age will set them apart.
  const std::string old_left = dir + "/.p.yaml.tmp-123", fresh = dir + "/.p.yaml.tmp-456";
  for (const auto& f : {old_left, fresh}) ASSERT_TRUE(base::WriteFile(f, "partial", 0600));
  // Sets access and modification time to 1000 seconds after the epoch, in 1970, so the file is old
  // by any bound without the test having to wait. The other file keeps the time it was just
  // written.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_left.c_str(), times, 0), 0);
  auto o = Run({"init", "--tunnel-id", kTunnel, "--profile", "p", "--mcp-server-url",
                "http://127.0.0.1:3001/mcp"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(old_left));
  // The recent file may belong to a writer that is still at work, and deleting it would break that
  // write, so it has to survive.
  EXPECT_TRUE(fs::exists(fresh));
}

// issue 67: what an interrupted `profiles edit` left (its ".p.XXXXXX.yaml" copy) is swept by
// the next edit or write of that profile once it is old; a fresh copy, a look-alike and a link
// stay.
TEST_F(ProfilesTest, AnAgedEditCopyIsSweptByTheNextWrite) {
  const std::string dir = ProfileDir();
  fs::create_directories(dir);
  // The names differ from the swept form in one point each: fresh is recent, alike has five
  // characters where six are expected, and other belongs to profile q. The link has a matching
  // name but is not a regular file.
  const std::string aged = dir + "/.p.Ab12Cd.yaml", fresh = dir + "/.p.Xy34Zw.yaml",
                    alike = dir + "/.p.Ab12C.yaml", other = dir + "/.q.Ab12Cd.yaml",
                    link = dir + "/.p.Qw12Er.yaml";
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  // The order matters: `profiles edit` runs first with no p.yaml there and creates it, so `init`
  // in the second round needs --force to get as far as writing.
  for (const std::string command : {"edit", "init"}) {
    SCOPED_TRACE(command);
    // The files are written again in each round, which brings back the swept one and gives all
    // four a current time. The next loop then ages the ones it lists and leaves fresh alone.
    for (const auto& f : {aged, fresh, alike, other}) ASSERT_TRUE(base::WriteFile(f, "edit", 0600));
    // create_symlink fails when the name is taken, and the link is expected to have survived the
    // round before.
    fs::remove(link);
    fs::create_symlink(home_ + "/elsewhere", link);
    for (const auto& f : {aged, alike, other, link}) {
      // AT_SYMLINK_NOFOLLOW changes the time of the link itself. The link points to a file that
      // does not exist, so following it would make this call fail.
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    env_["EDITOR"] = "true";
    auto o = command == "edit" ? Run({"profiles", "edit", "p"})
                               : Run({"init", "--tunnel-id", kTunnel, "--profile", "p", "--force",
                                      "--mcp-server-url", "http://127.0.0.1:3001/mcp"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(aged));
    for (const auto& f : {fresh, alike, other}) EXPECT_TRUE(fs::exists(f)) << f;
    // Asks about the link itself, because fs::exists would follow it to the missing file and
    // answer false.
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// issue 67: a signal while the editor runs ends the command by that signal once the editor has
// returned, with the edit discarded: no temporary file is left and the profile is as it was.
TEST_F(ProfilesTest, ASignalDuringTheEditRemovesTheTemporaryFile) {
  const std::string dir = ProfileDir();
  ASSERT_EQ(Run({"init", "--tunnel-id", kTunnel, "--profile", "p", "--mcp-server-url",
                 "http://127.0.0.1:3001/mcp"})
                .status,
            0);
  const std::string before = readFile(dir + "/p.yaml");
  // The editor script waits for this file, so the test decides when the editor returns. The wait
  // is bounded at 600 rounds of 0.1 s, about a minute, so a failed test does not leave the script
  // running for good.
  const std::string go = home_ + "/go";
  // Appends to the file, then waits (bounded) for the test's word to end.
  Write(home_ + "/ed.sh",
        "#!/bin/sh\nprintf '# edited\\n' >> \"$1\"\ni=0\nwhile [ ! -e '" + go +
            "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n",
        0755);
  // Lists the working copies of p by their ".p." prefix; rfind with position 0 matches at the
  // start of the name only. p.yaml itself has no leading dot and is not counted.
  auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n.rfind(".p.", 0) == 0) names.push_back(n);
    }
    return names;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The file from the round before would let the editor end at once, perhaps before the signal
    // is sent.
    fs::remove(go);
    // Starts the real program as its own process, since a signal sent to an in-process run would
    // hit the test itself. The environment is given in full, with a PATH because the script calls
    // sleep.
    base::SpawnOptions o(base::ChildEnv::Entries(
        {"HOME=" + home_, "PATH=/usr/bin:/bin", "EDITOR=" + home_ + "/ed.sh"}));
    o.argv = {GRELLIX_TEST_BINARY, "profiles", "edit", "p"};
    o.stdin_mode = base::StdioMode::kNull;
    o.stdout_mode = o.stderr_mode = base::StdioMode::kNull;
    auto proc = base::Process::Spawn(std::move(o));
    ASSERT_TRUE(proc) << proc.error().what();
    // The editor has the copy open: its line is in.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      // Waits until there is one copy and the script's line is in it. Only then is the editor
      // known to be running; an earlier signal would test the time before the edit instead.
      auto names = copies();
      return names.size() == 1 &&
             readFile(dir + "/" + names[0]).find("# edited") != std::string::npos;
    }));
    // The signal goes first and the file that releases the editor second. The command therefore
    // has the signal pending while the editor is still open, and has to act on it after the editor
    // returns.
    ASSERT_TRUE((*proc)->Signal(sig));
    std::ofstream(go) << "";
    auto status = (*proc)->Wait(base::Context::Background());
    ASSERT_TRUE(status) << status.error().what();
    // Checks that the process was ended by the signal itself and not by an ordinary exit with an
    // error code, so a calling shell can see what happened.
    EXPECT_EQ(status->signal, sig);
    EXPECT_EQ(copies(), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir + "/p.yaml"), before);
  }
}

TEST_F(ProfilesTest, InitNextStepsFindTheProfile) {
  // The blank would split the path into two words and the "&" would end the command in a shell, so
  // the printed lines work when pasted only if the path is quoted.
  const std::string dir = home_ + "/my profiles&co";
  auto o = Run({"init", "--tunnel-id", kTunnel, "--profile", "p", "--profile-dir", dir,
                "--mcp-server-url", "http://127.0.0.1:3001/mcp"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string q = "'" + dir + "'";
  // Both suggested commands must repeat --profile-dir, because without it they would look in the
  // default directory and not find this profile. The runtime note checked next repeats it as well.
  EXPECT_THAT(o.out, HasSubstr("\nNext:\n  grellix doctor --profile p --profile-dir " + q +
                               "\n  grellix run --profile p --profile-dir " + q + "\n"));
  EXPECT_THAT(o.out,
              HasSubstr("while `grellix run --profile p --profile-dir " + q + "` is running"));
  EXPECT_TRUE(fs::exists(dir + "/p.yaml"));
}

TEST_F(ProfilesTest, ListAndAdd) {
  const std::string dir = home_ + "/profiles";
  env_["GRELLIX_PROFILE_DIR"] = dir;
  auto empty = Run({"profiles", "list"});
  EXPECT_EQ(empty.status, 0);
  // The directory does not exist yet, and that counts as an empty list and not as an error: status
  // 0, a sentence in the plain form and an empty array in JSON.
  EXPECT_EQ(empty.out, "No profiles found in " + dir + "\n");
  EXPECT_EQ(Run({"profiles", "list", "--json"}).out, "[]\n");

  // Of these nine names three are listed: A-1, a and b. The others have an ending other than the
  // exact ".yaml", nothing in front of it, a leading dot or a blank in the name.
  for (const char* name : {"b.yaml", "a.yaml", "A-1.yaml", "c.YAML", "d.yml", ".yaml",
                           ".dev.123.yaml", "bad name.yaml", "x.yaml.bak"}) {
    Write(dir + "/" + name, "config_version: 1\n");
  }
  // A directory with a fitting name must be left out as well, so the name alone does not decide.
  fs::create_directories(dir + "/sub.yaml");
  auto list = Run({"profiles", "list"});
  // The order is by byte value, so the upper-case "A-1" comes before "a".
  EXPECT_EQ(list.out, "A-1\t" + dir + "/A-1.yaml\na\t" + dir + "/a.yaml\nb\t" + dir + "/b.yaml\n");
  // Here the directory is given as a flag on the `profiles` group, ahead of the subcommand, and
  // has to reach `list` from there.
  auto json = Run({"profiles", "--profile-dir", dir, "list", "--json"});
  EXPECT_EQ(json.out, "[\n  {\n    \"name\": \"A-1\",\n    \"path\": \"" + dir +
                          "/A-1.yaml\"\n  },\n  {\n    \"name\": \"a\",\n    \"path\": \"" + dir +
                          "/a.yaml\"\n  },\n  {\n    \"name\": \"b\",\n    \"path\": \"" + dir +
                          "/b.yaml\"\n  }\n]\n");

  // add
  Write(home_ + "/src.yaml", "config_version: 1\nlog:\n  level: debug\n");
  Write(home_ + "/literal.yaml", "control_plane:\n  api_key: sk-live-1\n");
  struct Case {
    std::vector<std::string> args;
    std::string want_out, want_err;
  };
  // The rows build on each other. " new " is trimmed and creates new.yaml, the next row is refused
  // because that file exists, and the last replaces it with --force. Moving a row changes what the
  // later ones should expect.
  const Case cases[] = {
      {{"profiles", "add", "new"}, "", "set exactly one of --from-file or --sample\n"},
      {{"profiles", "add", "new", "--from-file", "x", "--sample", "y"},
       "",
       "set exactly one of --from-file or --sample\n"},
      {{"profiles", "add"}, "", "accepts 1 arg(s), received 0\n"},
      {{"profiles", "add", "new", "--from-file", home_ + "/missing.yaml"},
       "",
       "read source profile " + home_ + "/missing.yaml: open " + home_ +
           "/missing.yaml: no such file or directory\n"},
      {{"profiles", "add", "new", "--from-file", home_ + "/literal.yaml"},
       "",
       "parse config file " + home_ +
           "/literal.yaml: control_plane.api_key must be an env:NAME or file:/path reference; "
           "literal keys are not stored in profiles\n"},
      {{"profiles", "add", "new", "--sample", "sample_mcp_stdio_local", "--tunnel-id", kTunnel},
       "",
       "sample_mcp_stdio_local requires --mcp-command\n"},
      {{"profiles", "add", " new ", "--from-file", home_ + "/src.yaml"},
       "Added profile new at " + dir + "/new.yaml\n",
       ""},
      {{"profiles", "add", "new", "--from-file", home_ + "/src.yaml"},
       "",
       "profile \"new\" already exists; pass --force to replace it\n"},
      {{"profiles", "add", "new", "--sample", "sample_mcp_stdio_local", "--tunnel-id", kTunnel,
        "--mcp-command", "grellix-no-such-tool", "--force"},
       "Added profile new at " + dir + "/new.yaml\n",
       ""},  // no preflight here
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    std::string label = base::Join(c.args, " ");
    EXPECT_EQ(o.err, c.want_err) << label;
    EXPECT_EQ(o.out, c.want_out) << label;
    // The status is derived from the row: 1 when an error is expected and 0 otherwise. Either
    // stream is expected to be empty when the other has text.
    EXPECT_EQ(o.status, c.want_err.empty() ? 0 : 1) << label;
  }
  // Checked after the loop, when the forced last row has replaced the profile, so the content
  // shows that the replacement took place.
  EXPECT_THAT(readFile(dir + "/new.yaml"), HasSubstr("command: \"grellix-no-such-tool\""));
}

TEST_F(ProfilesTest, EditWithFakeEditor) {
  const std::string dir = ProfileDir();
  const std::string log = home_ + "/editor.log";
  // What the editor script will write over the file it is given. A test step chooses the outcome
  // of the edit by changing this file before it runs the command.
  const std::string fixture = home_ + "/fixture.yaml";
  // Records its arguments and the text it was given, then writes the fixture over the file.
  Write(home_ + "/ed.sh",
        "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; printf '%s\\n' \"$a\" >> '" + log +
            "'; done\ncat \"$last\" > '" + log + ".seen'\ncat '" + fixture + "' > \"$last\"\n",
        0755);
  // Deletes the log after reading it, because the script appends to it. Without that, the
  // arguments of two edits would run together.
  auto editorArgs = [&] {
    std::string text = readFile(log);
    fs::remove(log);
    return text;
  };
  // Sorted because the order of a directory listing is not defined. The names include those with a
  // leading dot, so a working copy left behind would show up.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return base::Join(names, ",");
  };
  // The value holds a program and an argument of its own, so it has to be split, with the file
  // added as the last argument.
  env_["VISUAL"] = home_ + "/ed.sh --wait";

  // A new profile starts from the seed and is saved once it validates.
  Write(fixture, "config_version: 1\nlog:\n  level: debug\n");
  auto created = Run({"profiles", "edit", "dev"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "Saved profile dev at " + dir + "/dev.yaml\n");
  std::string args = editorArgs();
  // The editor gets "--wait" first and then a copy in the profile's own directory, where a rename
  // over dev.yaml stays within one file system.
  EXPECT_THAT(args, StartsWith("--wait\n" + dir + "/.dev."));
  EXPECT_THAT(args, ::testing::EndsWith(".yaml\n"));
  std::string seed = *sampleMCPWithDCRProfile("tunnel_00000000000000000000000000000000",
                                              "http://127.0.0.1:3001/mcp", "");
  // The script saves what it was given before overwriting it, which is how the test knows the
  // starting text of a profile that did not exist.
  EXPECT_EQ(readFile(log + ".seen"), seed);
  EXPECT_EQ(readFile(dir + "/dev.yaml"), readFile(fixture));
  EXPECT_EQ(modeOf(dir + "/dev.yaml"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(leftovers(), "dev.yaml");

  // Invalid text: not saved, the profile keeps its content, no temporary file is left.
  Write(fixture, "oops: 1\n");
  auto invalid = Run({"profiles", "edit", "dev"});
  EXPECT_EQ(invalid.status, 1);
  // The message names dev.yaml and not the working copy, which has been deleted by the time the
  // user reads it.
  EXPECT_EQ(invalid.err, "profile did not validate; not saving " + dir +
                             "/dev.yaml: parse config "
                             "file " +
                             dir +
                             "/dev.yaml: yaml: line 1: field oops not found in type "
                             "fileConfig\n");
  // This time the editor was given the profile saved in the first step and not the seed, which is
  // used only when no profile exists.
  EXPECT_EQ(readFile(log + ".seen"), "config_version: 1\nlog:\n  level: debug\n");
  EXPECT_EQ(readFile(dir + "/dev.yaml"), "config_version: 1\nlog:\n  level: debug\n");
  EXPECT_EQ(leftovers(), "dev.yaml");
  // A new profile whose text does not validate is not created.
  auto invalid_new = Run({"profiles", "edit", "other"});
  EXPECT_EQ(invalid_new.status, 1);
  // The listing shows that neither other.yaml nor a working copy of it was left by the refused
  // edit.
  EXPECT_EQ(leftovers(), "dev.yaml");

  // EDITOR when VISUAL is blank; a failing editor.
  fs::remove(log);
  // A value of blanks counts as not set, so the command goes on to EDITOR.
  env_["VISUAL"] = "  ";
  env_["EDITOR"] = home_ + "/ed.sh";
  Write(fixture, "config_version: 1\n");
  auto fallback = Run({"profiles", "edit", "dev"});
  EXPECT_EQ(fallback.status, 0) << fallback.err;
  // The path comes first now, as EDITOR has no argument of its own here; the starting "--wait" of
  // the earlier log is gone.
  EXPECT_THAT(editorArgs(), StartsWith(dir + "/.dev."));
  // The program `false` ends with status 1. That must be reported with the editor's name, and the
  // working copy must still be removed.
  env_["EDITOR"] = "false";
  auto failing = Run({"profiles", "edit", "dev"});
  EXPECT_EQ(failing.err, "run editor \"false\": exit status 1\n");
  EXPECT_EQ(leftovers(), "dev.yaml");
  // VISUAL still holds blanks, so with EDITOR gone no editor is left and the command has to say
  // which variables to set.
  env_.erase("EDITOR");
  EXPECT_EQ(Run({"profiles", "edit", "dev"}).err, "set VISUAL or EDITOR to edit profiles\n");
  EXPECT_EQ(leftovers(), "dev.yaml");
}

// The printed text is compared in full, so a changed summary or note in a sample needs a matching
// change here.
TEST_F(ProfilesTest, Samples) {
  auto list = Run({"profiles", "samples", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "sample_mcp_enterprise_proxy\tHTTP or stdio MCP target for outbound proxies or "
            "private PKI environments\n"
            "sample_mcp_remote_no_auth\tRemote HTTP MCP server that does not advertise "
            "OAuth/PRMD metadata\n"
            "sample_mcp_stdio_local\tLocal stdio MCP server with the shortest first-use grellix "
            "path\n"
            "sample_mcp_with_dcr\tHTTP or stdio MCP target with DCR-friendly grellix defaults\n");
  // Blanks around the name are dropped for the lookup. The description is followed by an empty
  // line and the sample's example profile, the same text that SampleGoldens compares.
  auto show = Run({"profiles", "samples", "show", " sample_mcp_with_dcr "});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out,
            "Sample: sample_mcp_with_dcr\n"
            "Summary: HTTP or stdio MCP target with DCR-friendly grellix defaults\n"
            "Use when: Use this when your MCP server exposes OAuth/PRMD metadata or when you "
            "want the full HTTP/OAuth startup contract exercised.\n"
            "Required:\n  - --tunnel-id\n  - exactly one of --mcp-server-url or --mcp-command\n"
            "Optional:\n  - --control-plane-base-url\n  - --control-plane-api-key-ref\n"
            "  - --health-listen-addr\n  - --open-web-ui\n"
            "Notes:\n  - Runtime profiles store secret references such as "
            "env:CONTROL_PLANE_API_KEY, not literal keys.\n  - The main MCP channel is always "
            "bound as channel=main.\n\n" +
                golden("sample_mcp_with_dcr.yaml"));
  auto unknown = Run({"profiles", "samples", "show", "Nope "});
  EXPECT_EQ(unknown.status, 1);
  // The unknown name is quoted as it was typed, including its trailing blank, although the lookup
  // itself ignores such blanks.
  EXPECT_EQ(unknown.err, "unknown sample \"Nope \"; run `grellix profiles samples list`\n");
}

}  // namespace
}  // namespace grellix::cli
