// The per-launch session token: two random version-4 UUIDs in canonical upper-case form,
// joined without a separator (72 characters). It lives only in the delegate's memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tavrin::shell {

inline constexpr size_t DESKTOP_TOKEN_LENGTH = 72;

// The canonical upper-case text of a version-4 UUID made from these 16 bytes.
std::string uuid_text(std::array<uint8_t, 16> bytes);

// Two fresh UUIDs from the system's random source; raises std::runtime_error when it fails.
std::string make_desktop_token();

}  // namespace tavrin::shell
