// The redaction of raw HTTP dumps: bodies and request targets as they come from the tunnel
// service and the MCP servers (JSON or any other text).
//
// Invariant: a value put under a credential member of a JSON body never shows in its dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/internal/redact.h"
#include "log/redact.h"

using namespace grellix::log::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)RedactBody(text);
  (void)RedactTarget(text);
  (void)grellix::log::IsSensitiveName(text);

  // The input as a forwarded credential header inside a poll answer's command record.
  const std::string secret = nlohmann::json(std::string(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (secret.size() < 10) return 0;  // short values can match the document's own text
  const std::string inner = secret.substr(1, secret.size() - 2);
  nlohmann::json doc = {
      {"commands", {{{"request_id", "r1"}, {"headers", {{"Authorization", {text}}}}}}}};
  const std::string body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string skeleton =
      R"({"commands":[{"headers":{"Authorization":["[REDACTED]"]},"request_id":"r1"}]})";
  if (skeleton.find(inner) != std::string::npos) return 0;
  if (RedactBody(body).find(inner) != std::string::npos) std::abort();
  return 0;
}
