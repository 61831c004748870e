/*
 * Builds the token in two rounds: each draws 16 bytes from the kernel, stamps the UUID version and
 * variant bits on them, and appends the hex text.
 */
#include "desktop_shell/desktop_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrin::shell {

std::string uuid_text(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives digit groups of 8-4-4-4-12: 32 digits
    // and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return out;
}

std::string make_desktop_token() {
  std::string token;
  for (int n = 0; n < 2; ++n) {
    std::array<uint8_t, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
      // getrandom may deliver fewer bytes than asked, so the next call fills the rest from got on.
      const ssize_t r = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::runtime_error(std::string("No random source for the session token: ") + std::strerror(errno));
      }
      got += static_cast<size_t>(r);
    }
    token += uuid_text(bytes);
  }
  return token;
}

}  // namespace tavrin::shell
