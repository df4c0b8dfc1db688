/*
 * Checks header names and values byte by byte, and keeps lists of values in a map keyed by
 * canonical name. Each lookup or change by name goes through CanonicalHeaderKey first, so
 * spellings that differ only in letter case meet at one key. Add and Set do not run the validity
 * checks; that is left to the caller.
 */
#include "base/header_map.h"

namespace grellix::base {
namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  // Read as unsigned so that bytes from 0x80 up pass; as negative signed chars they would fall
  // below 0x20 and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any byte but '-' uses up the capital, even a digit: "1st-header" becomes "1st-Header", with
    // the 's' left lower case.
    upper = c == '-';
  }
  return out;
}

std::string HeaderMap::Get(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::span<const std::string> HeaderMap::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it == map_.end()) return {};
  return it->second;
}

bool HeaderMap::Has(std::string_view name) const {
  return map_.find(CanonicalHeaderKey(name)) != map_.end();
}

void HeaderMap::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderMap::Set(std::string_view name, std::string value) {
  // operator[] creates the list for a new name, so Set works whether or not the name is present.
  auto& values = map_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it != map_.end()) map_.erase(it);
}

}  // namespace grellix::base
