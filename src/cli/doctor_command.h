// `grellix doctor`: loads the configuration exactly as `run` would, then checks what the
// daemon will need (the main MCP target, the health listener, the coding-agent plugin) and
// writes one report, as text or JSON; a failing report ends with status 2.
//
//   root->AddCommand(newDoctorCommand(env, out, err));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/root_command.h"
#include "command/command.h"
#include "oauth/discovery.h"
#include "quarnplugin/quarnplugin.h"

namespace grellix::config {
struct Config;
struct ConfigSource;
}  // namespace grellix::config

namespace grellix::command {
class FlagSet;
}  // namespace grellix::command

namespace grellix::cli {

struct doctorCheck {
  std::string id;
  std::string status;  // "PASS", "FAIL" or "SKIP"
  std::string summary;
  std::string why;
  std::vector<std::string> evidence;
  std::vector<std::string> next;
};

struct doctorReport {
  std::string result;  // "ok" or "fail"
  std::vector<std::string> failed_checks;
  std::string next;       // the JSON member: the words joined by blanks, as they stand
  std::string next_line;  // the text report's NEXT line: the same words shell-quoted
  std::vector<doctorCheck> checks;
};

using doctorQuarnDetect = std::function<quarnplugin::Detection(const EnvLookup&)>;

struct doctorOptions {
  // Each probe's limit (connect, TLS, redirects and headers).
  std::chrono::milliseconds probe_timeout{2000};
  // The OAuth metadata check runs start-up discovery's pass with run's limits; tests set others.
  oauth::DiscoveryTimings discovery_timings;
  // Unset: quarnplugin::Detect.
  doctorQuarnDetect detect_quarn;
};

std::unique_ptr<command::Command> newDoctorCommand(EnvLookup env, std::ostream& out,
                                                   std::ostream& err, doctorOptions options = {});

// Never fails: every problem is a check.
doctorReport runDoctor(command::FlagSet& flags, const EnvLookup& env,
                       const doctorOptions& options = {});
doctorReport finalizeDoctorReport(std::vector<doctorCheck> checks,
                                  const config::ConfigSource& source);
void writeDoctorReport(std::ostream& out, bool explain, const doctorReport& report);
// The JSON document (two-space indent, a final newline).
std::string doctorReportJSON(const doctorReport& report);

// The run command that finds the same configuration: --profile (and --profile-dir when the
// source names a directory), else --config, else none.
std::vector<std::string> doctorNextArgv(const config::ConfigSource& source);
// doctorNextArgv joined by blanks, unquoted (the JSON report's "next").
std::string doctorNextCommand(const config::ConfigSource& source);
doctorCheck mapConfigErrorToDoctorCheck(const std::string& error_text,
                                        const config::ConfigSource& source);
// "http://host:port" of a listen address; unspecified hosts become 127.0.0.1.
std::string doctorBaseURL(std::string_view listen_addr);

}  // namespace grellix::cli
