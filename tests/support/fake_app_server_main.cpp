// grellix-fake-app-server: a stand-in for `quarn app-server` in tests. It speaks the
// app-server's line protocol on stdin/stdout (one JSON object per line, no jsonrpc member).
//
//   grellix-fake-app-server --version          prints one version line
//   grellix-fake-app-server app-server --help  prints a usage line (exit 2 with help-fail)
//   grellix-fake-app-server [app-server]       serves the protocol until stdin ends
//
// Environment:
//   FAKE_APP_SERVER_SCENARIO  comma-separated behaviours, each `name` or `name=value`:
//     exit-at-once[=code]        exit before reading anything (default code 0)
//     exit-after=METHOD[:code]   exit without answering when METHOD arrives (default 3)
//     error=METHOD[:message]     answer METHOD with an error reply (code -32000)
//     missing=METHOD             never answer METHOD
//     late=METHOD:MS             answer METHOD after MS milliseconds
//     string-id | float-id       reply ids as texts ("7") or as numbers with a fraction (7.9)
//     server-request=METHOD      before answering METHOD, send a request of our own that
//                                carries the same id
//     notify=METHOD              send a notification METHOD after `initialized`
//     logged-out                 account/read gives no account and requiresVelmarAuth true
//     stderr=N | stderr-text=T   N numbered lines, or the line T, on stderr at start
//     stderr-long=BYTES          one stderr line of BYTES bytes at start, then a short one
//     stderr-endless             write stderr lines for ever (on a thread of its own)
//     garbage                    a non-JSON line and a line of raw bytes on stdout at start
//     long-line=BYTES            a stdout line of BYTES bytes at start
//     long-line-before=METHOD:BYTES  such a line just before the answer to METHOD
//     ignore-eof                 keep running after stdin ends
//     ignore-sigterm             ignore SIGTERM
//     help-fail                  `app-server --help` exits 2
//     quiet-turns                turn/start sends no notifications of its own
//     login-trigger=PATH         the login completes once PATH exists (polled), not after 50 ms
//     turn-trigger=PATH          turn/start's notifications wait until PATH exists (polled)
//     raw-byte=METHOD            the reply to METHOD carries a byte that is not UTF-8 (0xE9,
//                                in a member "note" of its result, an empty one included)
//     strict-threads             thread/inject_items and turn/start for a thread this process
//                                did not start answer "thread not found: ID" (as a restarted
//                                app-server does for the thread of the one before)
//   FAKE_APP_SERVER_SCRIPT  a file of lines `WHEN METHOD JSON` (split at the first two blanks):
//     before METHOD LINE         write LINE just before the reply to METHOD
//     after METHOD LINE          write LINE right after the reply to METHOD (or, for a
//                                notification such as `initialized`, once it arrives)
//     later METHOD LINE          write LINE 100 ms after the reply to METHOD
//     result METHOD VALUE        answer METHOD with VALUE as its result
//     reply METHOD MEMBERS       answer METHOD with these members (an object) beside the id
//   FAKE_APP_SERVER_LOG  a file that gets every received line verbatim, one per line
//   FAKE_APP_SERVER_ENV  a file that gets this process's environment at start, one per line
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::multimap<std::string, std::string> scenario;
std::mutex out_mu;
int log_fd = -1;
int thread_seq = 0;
int turn_seq = 0;
int login_seq = 0;
std::set<std::string> started_threads;
std::atomic<bool> logged_in{true};  // set by the login's own thread

struct ScriptLine {
  std::string when;
  std::string method;
  std::string text;
};
std::vector<ScriptLine> script;

void loadScript(const char* path) {
  if (!path) return;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto a = line.find(' ');
    if (a == std::string::npos) continue;
    auto b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    script.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
}

// The script's lines of kind `when` for `method`.
std::vector<std::string> scripted(const std::string& when, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& l : script) {
    if (l.when == when && l.method == method) out.push_back(l.text);
  }
  return out;
}

bool has(const std::string& name) { return scenario.count(name) > 0; }

// The value of the first item `name=METHOD[:rest]` whose method is `method`.
bool lookup(const std::string& name, const std::string& method, std::string* rest) {
  auto [b, e] = scenario.equal_range(name);
  for (auto it = b; it != e; ++it) {
    const std::string& v = it->second;
    auto colon = v.find(':');
    std::string m = v.substr(0, colon);
    if (m != method) continue;
    if (rest) *rest = colon == std::string::npos ? std::string() : v.substr(colon + 1);
    return true;
  }
  return false;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void emitRaw(const std::string& line) {
  std::lock_guard lock(out_mu);
  writeAll(1, line + "\n");
}

void emit(const json& msg) { emitRaw(msg.dump()); }

// A reply as emit writes it; for raw-byte=METHOD with the stray byte in its result.
std::string replyLine(const json& reply, const std::string& method) {
  std::string text = reply.dump();
  std::string rest;
  if (lookup("raw-byte", method, &rest)) {
    auto at = text.find("\"result\":{");
    if (at != std::string::npos) {
      // An empty result takes the member without a comma after it: the line stays JSON.
      size_t body = at + 10;
      text.insert(body, text[body] == '}' ? "\"note\":\"caf\xe9\"" : "\"note\":\"caf\xe9\",");
    }
  }
  return text;
}

json replyID(const json& id) {
  if (!id.is_number_integer()) return id;
  if (has("string-id")) return std::to_string(id.get<int64_t>());
  if (has("float-id")) return static_cast<double>(id.get<int64_t>()) + 0.9;
  return id;
}

// Waits until the file that the scenario item `name` names exists; false without the item.
bool waitForTrigger(const std::string& name) {
  auto it = scenario.find(name);
  if (it == scenario.end()) return false;
  while (::access(it->second.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void notifyTurn(const std::string& thread_id, const std::string& turn_id) {
  emit({{"method", "turn/started"},
        {"params",
         {{"threadId", thread_id}, {"turn", {{"id", turn_id}, {"status", "inProgress"}}}}}});
  for (const char* d : {"Hel", "lo"}) {
    emit({{"method", "item/agentMessage/delta"},
          {"params",
           {{"threadId", thread_id}, {"turnId", turn_id}, {"itemId", "item_1"}, {"delta", d}}}});
  }
  emit({{"method", "item/completed"},
        {"params",
         {{"threadId", thread_id},
          {"turnId", turn_id},
          {"item", {{"id", "item_1"}, {"type", "agentMessage"}, {"text", "Hello"}}}}}});
  emit({{"method", "turn/completed"},
        {"params",
         {{"threadId", thread_id}, {"turn", {{"id", turn_id}, {"status", "completed"}}}}}});
}

// The result of a request, or an error reply; after() runs once the reply is out.
json answer(const std::string& method, const json& params, std::function<void()>* after) {
  if (method == "initialize") {
    const char* home = std::getenv("QUARN_HOME");
    return {{"result",
             {{"user_agent", "quarn-fake/0.0.0"},
              {"quarn_home", home ? home : "/nonexistent/.quarn"},
              {"platform_family", "unix"},
              {"platform_os", "linux"}}}};
  }
  if (method == "getAuthStatus") {
    bool out = has("logged-out") && !logged_in;
    return {{"result", {{"authMethod", out ? "" : "pellora"}, {"requiresVelmarAuth", out}}}};
  }
  if (method == "account/read") {
    if (has("logged-out") && !logged_in) {
      return {{"result", {{"account", nullptr}, {"requiresVelmarAuth", true}}}};
    }
    return {
        {"result",
         {{"account", {{"type", "pellora"}, {"email", "op@example.test"}, {"planType", "plus"}}},
          {"requiresVelmarAuth", false}}}};
  }
  if (method == "account/login/start") {
    std::string id = "login_" + std::to_string(++login_seq);
    *after = [id] {
      if (!waitForTrigger("login-trigger")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      logged_in = true;
      emit({{"method", "account/login/completed"},
            {"params", {{"loginId", id}, {"success", true}}}});
    };
    return {{"result",
             {{"type", "pelloraDeviceCode"},
              {"loginId", id},
              {"verificationUrl", "https://auth.example.test/device"},
              {"userCode", "ABCD-EFGH"}}}};
  }
  if (has("strict-threads") && (method == "thread/inject_items" || method == "turn/start")) {
    std::string thread =
        params.is_object() && params.contains("threadId") && params["threadId"].is_string()
            ? params["threadId"].get<std::string>()
            : "";
    if (started_threads.count(thread) == 0) {
      return {{"error", {{"code", -32000}, {"message", "thread not found: " + thread}}}};
    }
  }
  if (method == "account/login/cancel" || method == "thread/inject_items") {
    return {{"result", json::object()}};
  }
  if (method == "thread/start") {
    std::string id = "thr_" + std::to_string(++thread_seq);
    started_threads.insert(id);
    std::string cwd = params.is_object() && params.contains("cwd")
                          ? params["cwd"].get<std::string>()
                          : std::string("/srv/work");
    return {{"result",
             {{"thread",
               {{"id", id},
                {"preview", ""},
                {"cwd", cwd},
                {"createdAt", 1767225600},
                {"updatedAt", 1767225600}}},
              {"model", "fake-model"},
              {"modelProvider", "fake"},
              {"approvalPolicy", "never"},
              {"sandbox", {{"type", "dangerFullAccess"}}}}}};
  }
  if (method == "turn/start") {
    std::string turn = "turn_" + std::to_string(++turn_seq);
    std::string thread = params.is_object() && params.contains("threadId")
                             ? params["threadId"].get<std::string>()
                             : "";
    if (!has("quiet-turns")) {
      *after = [thread, turn] {
        (void)waitForTrigger("turn-trigger");
        notifyTurn(thread, turn);
      };
    }
    return {{"result", {{"turn", {{"id", turn}, {"status", "inProgress"}}}}}};
  }
  return {{"error", {{"code", -32601}, {"message", "method not found: " + method}}}};
}

void handle(const std::string& line) {
  if (log_fd >= 0) writeAll(log_fd, line + "\n");
  json msg = json::parse(line, nullptr, false);
  if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) return;
  std::string method = msg["method"];
  json params = msg.contains("params") ? msg["params"] : json();
  if (!msg.contains("id")) {
    for (const auto& l : scripted("after", method)) emitRaw(l);
    if (method == "initialized") {
      auto [b, e] = scenario.equal_range("notify");
      for (auto it = b; it != e; ++it) {
        emit({{"method", it->second},
              {"params", {{"threadId", "thr_1"}, {"turnId", "turn_1"}, {"itemId", "item_1"}}}});
      }
    }
    return;
  }
  json id = msg["id"];
  std::string rest;
  if (lookup("exit-after", method, &rest)) std::_Exit(rest.empty() ? 3 : std::atoi(rest.c_str()));
  if (lookup("missing", method, nullptr)) return;
  if (lookup("server-request", method, nullptr)) {
    emit({{"id", id},
          {"method", "item/commandExecution/requestApproval"},
          {"params", json::object()}});
  }
  if (lookup("long-line-before", method, &rest)) {
    emitRaw(std::string(static_cast<size_t>(std::strtoull(rest.c_str(), nullptr, 10)), 'x'));
  }
  std::function<void()> after;
  json reply;
  if (lookup("error", method, &rest)) {
    reply = {{"error", {{"code", -32000}, {"message", rest.empty() ? "fake error" : rest}}}};
  } else {
    reply = answer(method, params, &after);
  }
  for (const auto& r : scripted("result", method)) reply = {{"result", json::parse(r)}};
  for (const auto& r : scripted("reply", method)) reply = json::parse(r);
  reply["id"] = replyID(id);
  for (const auto& l : scripted("before", method)) emitRaw(l);
  std::string late;
  if (lookup("late", method, &late)) {
    int ms = std::atoi(late.c_str());
    std::thread([text = replyLine(reply, method), ms, after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      emitRaw(text);
      if (after) after();
    }).detach();
    return;
  }
  emitRaw(replyLine(reply, method));
  for (const auto& l : scripted("after", method)) emitRaw(l);
  for (const auto& l : scripted("later", method)) {
    std::thread([l] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      emitRaw(l);
    }).detach();
  }
  if (after) std::thread(after).detach();
}

void parseScenario(const char* text) {
  if (!text) return;
  std::string s(text);
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      scenario.emplace(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

size_t sizeValue(const std::string& name) {
  auto it = scenario.find(name);
  return it == scenario.end() ? 0
                              : static_cast<size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  parseScenario(std::getenv("FAKE_APP_SERVER_SCENARIO"));
  if (!args.empty() && args[0] == "--version") {
    std::cout << "quarn 0.0.0-test" << std::endl;
    return 0;
  }
  if (args.size() >= 2 && args[0] == "app-server" && args[1] == "--help") {
    if (has("help-fail")) {
      std::cerr << "error: unrecognized subcommand 'app-server'" << std::endl;
      return 2;
    }
    std::cout << "Usage: quarn app-server [OPTIONS]" << std::endl;
    return 0;
  }
  if (const char* env_file = std::getenv("FAKE_APP_SERVER_ENV")) {
    int fd = ::open(env_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      for (char** e = environ; *e; ++e) writeAll(fd, std::string(*e) + "\n");
      ::close(fd);
    }
  }
  if (const char* log_file = std::getenv("FAKE_APP_SERVER_LOG")) {
    log_fd = ::open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (has("ignore-sigterm")) ::signal(SIGTERM, SIG_IGN);
  if (has("exit-at-once")) {
    auto it = scenario.find("exit-at-once");
    return it->second.empty() ? 0 : std::atoi(it->second.c_str());
  }
  if (has("logged-out")) logged_in = false;
  loadScript(std::getenv("FAKE_APP_SERVER_SCRIPT"));

  auto stderr_items = scenario.equal_range("stderr-text");
  for (auto it = stderr_items.first; it != stderr_items.second; ++it)
    writeAll(2, it->second + "\n");
  for (size_t i = 1, n = sizeValue("stderr"); i <= n; ++i) {
    writeAll(2, "fake stderr line " + std::to_string(i) + "\n");
  }
  if (size_t n = sizeValue("stderr-long"); n > 0) {
    writeAll(2, std::string(n, 'e') + "\n");
    writeAll(2, "after the long line\n");
  }
  if (has("stderr-endless")) {
    std::thread([] {
      std::string chunk;
      for (int i = 0; i < 64; ++i) chunk += "endless stderr line " + std::to_string(i) + "\n";
      for (;;) writeAll(2, chunk);
    }).detach();
  }
  if (has("garbage")) {
    emitRaw("this is not json");
    emitRaw(std::string("\x01\xff\xfe garbage {", 13));
    emitRaw("[1,2,3]");
  }
  if (size_t n = sizeValue("long-line"); n > 0) emitRaw(std::string(n, 'x'));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    handle(line);
  }
  if (has("ignore-eof")) {
    for (;;) ::pause();
  }
  return 0;
}
