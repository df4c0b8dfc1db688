/*
 * Makes the run's token from the kernel's random source, registers it as a secret before handing
 * it out, and compares candidates with it.
 */
#include "adminui/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "log/secrets.h"

namespace grellix::adminui {

base::Result<std::shared_ptr<UIToken>> UIToken::Generate() {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until all 32 are filled.
  while (got < sizeof(raw)) {
    ssize_t n = ::getrandom(raw + got, sizeof(raw) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(
          base::Error::New(std::string("adminui: generate token: ") + std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : raw) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  // A credential of this run: no sink shows it, whatever text quotes it.
  log::RegisterSecrets({hex});
  return std::make_shared<UIToken>(std::move(hex));
}

bool UIToken::Matches(std::string_view candidate) const {
  if (value_.empty() || candidate.size() != value_.size()) return false;
  unsigned char diff = 0;
  // Differences are collected without an early exit, so timing does not reveal the first mismatch.
  for (size_t i = 0; i < value_.size(); ++i) {
    diff |= static_cast<unsigned char>(value_[i] ^ candidate[i]);
  }
  return diff == 0;
}

}  // namespace grellix::adminui
