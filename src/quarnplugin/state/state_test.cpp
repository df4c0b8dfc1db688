#include "quarnplugin/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/file.h"

namespace grellix::quarnplugin::state {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    char tmpl[] = "/tmp/grellix-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFile(path, text, 0600));
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string dir_;
  std::string root_;
};

TEST_F(StateTest, ResolveRootOrder) {
  fs::create_directories(dir_ + "/home/.grellix");
  fs::create_directories(dir_ + "/home2");
  write(dir_ + "/home2/.grellix", "a file, not a directory");
  fs::create_directories(dir_ + "/qh/lumbra");
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::string platform_home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"state dir trimmed and cleaned, need not exist",
       {{"GRELLIX_STATE_DIR", "  " + dir_ + "/nope//x/ \t"}, {"HOME", dir_ + "/home"}},
       "",
       dir_ + "/nope/x"},
      {"blank state dir is unset",
       {{"GRELLIX_STATE_DIR", "  "}, {"HOME", dir_ + "/home"}},
       "",
       dir_ + "/home/.grellix"},
      {"legacy quarn home first",
       {{"QUARN_HOME", dir_ + "/qh"}, {"HOME", dir_ + "/home"}},
       "",
       dir_ + "/qh/lumbra"},
      {"legacy .grellix beats XDG",
       {{"HOME", dir_ + "/home"}, {"XDG_STATE_HOME", dir_ + "/xdg"}},
       "",
       dir_ + "/home/.grellix"},
      {"a file at the legacy path is skipped",
       {{"HOME", dir_ + "/home2"}, {"XDG_STATE_HOME", dir_ + "/xdg/"}},
       "",
       dir_ + "/xdg/grellix"},
      {"home without legacy",
       {{"HOME", dir_ + "/home2"}},
       "",
       dir_ + "/home2/.local/state/grellix"},
      {"platform home", {}, dir_ + "/ph", dir_ + "/ph/.local/state/grellix"},
      {"nothing at all", {}, "", ".grellix"},
  };
  for (const auto& c : cases) {
    std::string ph = c.platform_home;
    EXPECT_EQ(ResolveRoot(config::MapEnv(c.env), [ph] { return ph; }), c.want) << c.name;
  }
}

TEST_F(StateTest, EnsureDirsCreatesTreeAndKeepsModes) {
  ASSERT_TRUE(EnsureDirs(root_));
  for (const char* sub : {"", "/configs", "/health", "/logs"}) {
    EXPECT_EQ(modeOf(root_ + sub), 0755u) << sub;
  }
  ASSERT_EQ(chmod((root_ + "/logs").c_str(), 0700), 0);
  ASSERT_TRUE(EnsureDirs(root_));
  EXPECT_EQ(modeOf(root_ + "/logs"), 0700u);

  write(dir_ + "/blocked", "x");
  auto st = EnsureDirs(dir_ + "/blocked");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "create state directory " + dir_ + "/blocked: mkdir " + dir_ +
                                   "/blocked: not a directory");
}

TEST(StateRulesTest, NormalizeAlias) {
  struct Case {
    std::string in, want;
  };
  const Case ok[] = {
      {"My_Tunnel (Prod)", "my-tunnel-prod"}, {"Prod_DB", "prod-db"}, {"-a--b-", "a-b"},
      {"  Ünïcode-x ", "n-code-x"},           {"a.b:c", "a-b-c"},     {"PROD", "prod"},
  };
  for (const auto& c : ok) EXPECT_EQ(NormalizeAlias(c.in).value_or("<err>"), c.want) << c.in;
  for (const char* bad : {"__", "", "   ", "äöü", "-_-", "(..)"}) {
    auto r = NormalizeAlias(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "alias must contain at least one ASCII letter or number");
    EXPECT_TRUE(IsValidationError(r.error()));
  }
  // The cap counts the normalised form: punctuation that goes does not count.
  EXPECT_EQ(NormalizeAlias(std::string(128, 'a') + "___").value_or("<err>"), std::string(128, 'a'));
  EXPECT_TRUE(CheckNewNameLength(std::string(128, 'a'), "alias"));
  auto long_alias = CheckNewNameLength(std::string(129, 'a'), "alias");
  ASSERT_FALSE(long_alias);
  EXPECT_EQ(long_alias.error().what(), "alias must be at most 128 characters after normalisation");
  EXPECT_TRUE(IsValidationError(long_alias.error()));
  EXPECT_EQ(CheckNewNameLength(std::string(129, 'a'), "admin profile name").error().what(),
            "admin profile name must be at most 128 characters after normalisation");
  // issue 35: the cap is for new names only; a stored name of any length still normalises.
  EXPECT_EQ(NormalizeAlias(std::string(200, 'A')).value_or("<err>"), std::string(200, 'a'));
}

TEST(StateRulesTest, SecretReferencePrefixOnly) {
  for (const char* good : {"env:K", "file:", "file:/x", "env:"}) {
    EXPECT_TRUE(ValidateSecretReference(good, "x")) << good;
  }
  for (const char* bad : {"ENV:K", "File:/x", "literal-key", "", " env:K"}) {
    auto st = ValidateSecretReference(bad, "admin profile x admin_key");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().what(),
              "admin profile x admin_key must be an env:NAME or file:/path reference");
  }
}

TEST(StateRulesTest, InlineSecretMaterial) {
  struct Case {
    std::string value;
    bool refused;
  };
  const Case cases[] = {
      {"https://user:pass@mcp.example/x", true},
      {"https://mcp.example/x?api_key=abc", true},
      {"https://mcp.example/x?Access-Token=abc", true},
      {"srv --password=env:PW", true},
      {"srv -H 'Authorization: x'", true},
      {"srv -H Bearer abcdefghijklmnop", true},
      {"CONTROL_PLANE_API_KEY=x srv", true},
      {"srv --key vk_abcdefghijkl", true},
      {"srv --api-key literalvalue", true},
      {"srv --client-secret hunter2", true},
      {"srv --password env:PW", false},
      {"srv --api-key $KEY", false},
      {"srv --api-key ${KEY}", false},
      {"srv --api-key env:KEY", false},
      {"srv --api-key file:/k", false},
      {"srv --api-key", false},
      {"srv --api-key --verbose", false},
      {"srv --token-file /run/token", false},
      {"https://mcp.example/x", false},
      {"npx -y @scope/server --port 3000", false},
      {"srv vk_short", false},
      {"https://user@mcp.example/", false},
  };
  for (const auto& c : cases) {
    auto st = RejectInlineSecretMaterial(c.value, "mcp command");
    EXPECT_EQ(!st, c.refused) << c.value;
    if (!st) {
      EXPECT_EQ(st.error().what(),
                "mcp command appears to contain inline secret material; use env or file "
                "references instead");
      EXPECT_EQ(st.error().what().find("hunter2"), std::string::npos);
    }
  }
}

// issue 53: the refusal judges by the one name rule the sinks mask by: what the rule would
// hide is refused in every spelling and wrapper, a reference in its place is taken, and what
// names no credential passes.
TEST(StateRulesTest, InlineSecretMaterialByTheOneRule) {
  const std::vector<std::string> secret_forms = {
      "srv --token V",
      "srv --api-keys V",
      "srv --api-key V",
      "srv --pswd=V",
      "GITHUB_TOKEN=V srv",
      "env GITHUB_TOKEN=V srv",
      "srv -H 'X-Api-Key: V'",
      "srv -H X-Api-Key:V",
      "srv -H 'X-Custom: Bearer V'",
      "srv --accessToken:V",
      "srv --url https://u:V@h/",
      "mysql -uroot -pV db",
      "srv --config '{\"token\":\"V\"}'",
  };
  // Forms whose value may be a reference instead.
  const std::vector<std::string> reference_forms = {
      "srv --token V",      "srv --api-keys V",       "srv --api-key V",
      "GITHUB_TOKEN=V srv", "env GITHUB_TOKEN=V srv", "srv -H 'X-Api-Key: V'"};
  const std::vector<std::string> values = {"RV8XLONGVALUE", "ab12"};
  const std::vector<std::string> references = {"env:RK", "file:/run/k"};
  auto singleQuoted = [](const std::string& l) {
    std::string out = "'";
    for (char c : l) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::vector<std::function<std::string(const std::string&)>> wrappers = {
      [](const std::string& l) { return l; },
      [&](const std::string& l) { return "sh -c " + singleQuoted(l); },
      [&](const std::string& l) { return "bash -lc " + singleQuoted("exec " + l); },
      [](const std::string& l) { return "env A=1 " + l; },
  };
  auto with = [](std::string form, const std::string& v) {
    form.replace(form.find('V'), 1, v);
    return form;
  };
  for (const auto& wrap : wrappers) {
    for (const auto& form : secret_forms) {
      for (const auto& v : values) {
        const std::string line = wrap(with(form, v));
        auto st = RejectInlineSecretMaterial(line, "mcp command");
        ASSERT_FALSE(st) << line;
        EXPECT_EQ(st.error().what().find(v), std::string::npos);
      }
    }
    for (const auto& form : reference_forms) {
      for (const auto& r : references) {
        const std::string line = wrap(with(form, r));
        EXPECT_TRUE(RejectInlineSecretMaterial(line, "mcp command")) << line;
      }
    }
  }
  for (std::string_view line :
       {"srv --token-file /run/token", "srv --key-id k1 --auth-type oauth",
        "srv --no-auth --verbose", "srv --api-key-env SERVICE_API_KEY",
        "npx -y @scope/server --port 3000", "env SSH_AUTH_SOCK=/run/a.sock srv"}) {
    EXPECT_TRUE(RejectInlineSecretMaterial(line, "mcp command")) << line;
  }
  // issue 75: what the rule no longer hides is taken: names of what a credential is for, a
  // reference with a default that names none, a key's file.
  for (std::string_view line :
       {"srv --api-key-header X-Api-Key --oauth-audience grellix --auth-user deploy",
        "srv --token ${TOK:-none} --password file:/run/secrets/pw --token2 $my_token",
        "srv --tls-key ./certs/srv-key.pem --auth none", "env API_KEY_HEADER=X-Api-Key srv",
        "sh -c 'GITHUB_TOKEN=$gh_token exec srv; echo done'"}) {
    EXPECT_TRUE(RejectInlineSecretMaterial(line, "mcp command")) << line;
  }
  for (std::string_view line : {"srv --token ${TOK:-ghp_literal1}", "sh -c 'srv --token V12345;x'",
                                "sh -c 'GITHUB_TOKEN=V12345 srv --port 1'"}) {
    EXPECT_FALSE(RejectInlineSecretMaterial(line, "mcp command")) << line;
  }
}

TEST_F(StateTest, EmptyRootLoadsEmptyAndSavesExactForm) {
  EXPECT_TRUE(LoadAliases(root_).value().empty());
  EXPECT_TRUE(LoadProcesses(root_).value().empty());
  auto profiles = LoadAdminProfiles(root_).value();
  EXPECT_TRUE(profiles.profiles.empty());
  EXPECT_EQ(profiles.active_profile, "");
  EXPECT_FALSE(fs::exists(root_));  // loading creates nothing

  ASSERT_TRUE(SaveAliases(root_, {}));
  EXPECT_EQ(read(root_ + "/aliases.yaml"), "{}\n");
  EXPECT_EQ(modeOf(root_ + "/aliases.yaml"), 0600u);
  ASSERT_TRUE(SaveAdminProfiles(root_, "", {}));
  EXPECT_EQ(read(root_ + "/admin_profiles.yaml"),
            "{\n  \"active_profile\": \"\",\n  \"profiles\": {}\n}\n");
}

TEST_F(StateTest, RecordsRoundTripInDeclaredOrder) {
  AliasMap aliases;
  aliases["zeta"] = {.alias = "zeta", .tunnel_id = "", .name = "n<&>"};
  aliases["alpha"] = AliasRecordFromTunnel("alpha", "tunnel_1", "Alpha", "d", {"org_1"}, {}, {},
                                           "default", "", "p", "", "", "");
  ASSERT_TRUE(SaveAliases(root_, aliases));
  std::string text = read(root_ + "/aliases.yaml");
  std::string want_prefix =
      "{\n  \"alpha\": {\n    \"alias\": \"alpha\",\n    \"tunnel_id\": \"tunnel_1\",\n"
      "    \"name\": \"Alpha\",\n    \"admin_profile\": \"default\",\n    \"description\": "
      "\"d\",\n    \"organization_ids\": [\n      \"org_1\"\n    ],\n    \"profile_name\": "
      "\"p\",\n    \"updated_at\": \"";
  EXPECT_EQ(text.substr(0, want_prefix.size()), want_prefix) << text;
  EXPECT_NE(text.find("\"zeta\": {\n    \"alias\": \"zeta\",\n    \"tunnel_id\": \"\",\n    "
                      "\"name\": \"n\\u003c\\u0026\\u003e\"\n  }\n}\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(LoadAliases(root_).value(), aliases);

  ProcessMap processes;
  processes["a"] = {.alias = "a", .mode = "process", .pid = 42, .pid_start_time = 12345};
  processes["b"] = {.alias = "b"};
  ASSERT_TRUE(SaveProcesses(root_, processes));
  std::string ptext = read(root_ + "/processes.yaml");
  EXPECT_NE(ptext.find("\"mode\": \"process\",\n    \"pid\": 42,\n    \"pid_start_time\": 12345\n"),
            std::string::npos)
      << ptext;
  EXPECT_NE(ptext.find("\"b\": {\n    \"alias\": \"b\",\n    \"tunnel_id\": \"\",\n    "
                       "\"config_path\": \"\",\n    \"health_url_file\": \"\",\n    "
                       "\"target_kind\": \"\",\n    \"target_value\": \"\",\n    \"command\": "
                       "\"\",\n    \"started_at\": \"\"\n  }"),
            std::string::npos)
      << ptext;
  EXPECT_EQ(LoadProcesses(root_).value(), processes);
}

TEST_F(StateTest, ReadingIgnoresCaseAndUnknownFields) {
  write(root_ + "/processes.yaml",
        R"({"p": {"ALIAS": "p", "Tunnel_ID": "t", "pid": 7, "extra": [1], "mode": null}})");
  auto p = LoadProcesses(root_).value();
  EXPECT_EQ(p["p"].alias, "p");
  EXPECT_EQ(p["p"].tunnel_id, "t");
  EXPECT_EQ(p["p"].pid, 7);
  write(root_ + "/aliases.yaml", "null");
  EXPECT_TRUE(LoadAliases(root_).value().empty());
}

TEST_F(StateTest, BadFilesFailAndStayUntouched) {
  struct Case {
    std::string file, text, message;
  };
  const std::vector<Case> cases = {
      {"aliases.yaml", "a: b\n", "is not valid JSON-compatible YAML; repair or remove it"},
      {"aliases.yaml", "[]", "is not valid JSON-compatible YAML; repair or remove it"},
      {"aliases.yaml", R"({"a": {"tunnel_id": 5}})",
       "is not valid JSON-compatible YAML; repair or remove it"},
      {"processes.yaml", R"({"a": {"pid": 1.5}})",
       "is not valid JSON-compatible YAML; repair or remove it"},
      {"processes.yaml", R"({"a": "x"})", "is not valid JSON-compatible YAML; repair or remove it"},
      {"admin_profiles.yaml", R"({"active_profile": 3, "profiles": {}})",
       "must contain a string active_profile"},
      {"admin_profiles.yaml", R"({"active_profile": "a", "profiles": []})",
       "must contain a profiles object"},
      {"admin_profiles.yaml", R"({"default": "x"})", "must contain a profiles object"},
      {"admin_profiles.yaml", "{", "is not valid JSON-compatible YAML; repair or remove it"},
  };
  for (const auto& c : cases) {
    std::string path = root_ + "/" + c.file;
    write(path, c.text);
    base::Status st = base::Ok();
    if (c.file == "aliases.yaml") {
      auto r = LoadAliases(root_);
      if (!r) st = base::Fail(r.error());
    } else if (c.file == "processes.yaml") {
      auto r = LoadProcesses(root_);
      if (!r) st = base::Fail(r.error());
    } else {
      auto r = LoadAdminProfiles(root_);
      if (!r) st = base::Fail(r.error());
    }
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().what(), "state file " + path + " " + c.message) << c.text;
    EXPECT_EQ(read(path), c.text);
    fs::remove(path);
  }
}

TEST_F(StateTest, LegacyAdminProfilesReadAndRewritten) {
  write(
      root_ + "/admin_profiles.yaml",
      R"({"default": {"name": "default", "control_plane_base_url": "https://a", "admin_key": "env:K"}})");
  auto file = LoadAdminProfiles(root_).value();
  EXPECT_EQ(file.active_profile, "");
  ASSERT_EQ(file.profiles.size(), 1u);
  EXPECT_EQ(file.profiles["default"].admin_key, "env:K");
  ASSERT_TRUE(SaveAdminProfiles(root_, file.active_profile, file.profiles));
  EXPECT_EQ(read(root_ + "/admin_profiles.yaml"),
            "{\n  \"active_profile\": \"\",\n  \"profiles\": {\n    \"default\": {\n      "
            "\"name\": \"default\",\n      \"control_plane_base_url\": \"https://a\",\n      "
            "\"admin_key\": \"env:K\"\n    }\n  }\n}\n");
}

TEST_F(StateTest, HistoryLines) {
  EXPECT_EQ(HistoryLine("T", "stop", "a", "", ""), "- T action=stop alias=a tunnel_id=-\n");
  EXPECT_EQ(HistoryLine("T", "stale-alias", "a", "tunnel_x", "one\ntwo\n"),
            "- T action=stale-alias alias=a tunnel_id=tunnel_x detail=one two\n");
  EXPECT_EQ(HistoryLine("T", "rm", "a", " ", "  "), "- T action=rm alias=a tunnel_id=-\n");
  ASSERT_TRUE(AppendHistory(root_, "create", "a", "t", "name=a admin_profile=default"));
  ASSERT_TRUE(AppendHistory(root_, "rm", "a", "t", ""));
  std::string text = read(root_ + "/history.md");
  EXPECT_EQ(modeOf(root_ + "/history.md"), 0600u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(" action=create alias=a tunnel_id=t detail=name=a admin_profile=default\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(root_ + "/logs"));
}

TEST_F(StateTest, UTCNowFormat) {
  std::string now = UTCNow();
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

TEST_F(StateTest, RootLockIsExclusiveAndSkipsMissingRoot) {
  auto none = LockRoot(root_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Held());
  EXPECT_FALSE(fs::exists(root_));

  ASSERT_TRUE(EnsureDirs(root_));
  // Each thread adds its own alias under the lock; none may lose another's update.
  constexpr int kWriters = 8;
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto lock = LockRoot(root_);
      if (!lock || !lock->Held()) {
        ++failures;
        return;
      }
      auto aliases = LoadAliases(root_);
      if (!aliases) {
        ++failures;
        return;
      }
      std::string name = "a" + std::to_string(i);
      (*aliases)[name] = {.alias = name};
      if (!SaveAliases(root_, *aliases)) ++failures;
    });
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(LoadAliases(root_).value().size(), size_t(kWriters));
  EXPECT_EQ(modeOf(root_ + "/.lock"), 0600u);
}

TEST_F(StateTest, LockAndLoadReadsOnlyTheFilesAskedFor) {
  ASSERT_TRUE(EnsureDirs(root_));
  ASSERT_TRUE(SaveAliases(root_, {{"web", {.alias = "web", .tunnel_id = "t1"}}}));
  write(root_ + "/processes.yaml", "{not json");
  {
    auto st = LockAndLoad(root_, {.aliases = true});
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_TRUE(st->lock.Held());
    EXPECT_EQ(st->aliases.at("web").tunnel_id, "t1");
    EXPECT_TRUE(st->processes.empty());
    EXPECT_TRUE(st->admin_profiles.profiles.empty());
  }  // the lock is released here: a second one in this process would wait for it
  auto st = LockAndLoad(root_, {.aliases = true, .processes = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "state file " + root_ +
                                   "/processes.yaml is not valid JSON-compatible YAML; "
                                   "repair or remove it");
}

// issue 56: under the lock, what a killed writer left of the files asked for goes first.
TEST_F(StateTest, LockAndLoadSweepsTheTemporariesOfTheFilesAskedFor) {
  ASSERT_TRUE(EnsureDirs(root_));
  for (const char* n :
       {".aliases.yaml.tmp-1", ".admin_profiles.yaml.tmp-22", ".processes.yaml.tmp-333"}) {
    write(root_ + "/" + n, "partial");
  }
  ASSERT_TRUE(LockAndLoad(root_, {.aliases = true, .admin_profiles = true}));
  EXPECT_FALSE(fs::exists(root_ + "/.aliases.yaml.tmp-1"));
  EXPECT_FALSE(fs::exists(root_ + "/.admin_profiles.yaml.tmp-22"));
  EXPECT_TRUE(fs::exists(root_ + "/.processes.yaml.tmp-333"));  // not this command's file
}

}  // namespace
}  // namespace grellix::quarnplugin::state
