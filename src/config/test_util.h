// Helpers shared by the config tests: a registered, parsed flag set and a fixed environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command/flagset.h"
#include "config/env.h"
#include "config/load.h"

namespace grellix::config::testing {

inline constexpr const char* kTunnelID = "tunnel_0123456789abcdef0123456789abcdef";

using Env = std::map<std::string, std::string, std::less<>>;

// The smallest environment that loads.
inline Env BaseEnv() {
  return {{"CONTROL_PLANE_TUNNEL_ID", kTunnelID},
          {"CONTROL_PLANE_API_KEY", "key-123"},
          {"MCP_SERVER_URL", "http://127.0.0.1:3001/mcp"}};
}

inline Env With(Env env, const Env& extra) {
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

inline Env Without(Env env, const std::vector<std::string>& names) {
  for (const auto& n : names) env.erase(n);
  return env;
}

// A flag set as `run` has it, parsed from args.
inline std::unique_ptr<command::FlagSet> Flags(const std::vector<std::string>& args) {
  auto fs = std::make_unique<command::FlagSet>("run");
  RegisterFlags(*fs);
  auto st = fs->Parse(args);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().what());
  return fs;
}

inline base::Result<Config> Load(const std::vector<std::string>& args, const Env& env) {
  auto fs = Flags(args);
  return LoadFromFlagSet(*fs, MapEnv(env));
}

inline std::string LoadError(const std::vector<std::string>& args, const Env& env) {
  auto cfg = Load(args, env);
  if (cfg) return "<loaded>";
  return cfg.error().what();
}

// A fresh directory under the system temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "grellix-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::string path_;
};

// A file under src/config/testdata.
inline std::string TestdataPath(const std::string& name) {
  const char* root = std::getenv("GRELLIX_SOURCE_DIR");
  std::string base = root != nullptr ? root : ".";
  return base + "/src/config/testdata/" + name;
}

}  // namespace grellix::config::testing
