// The few wallet-key checks the connection routes need: base58 text, a 64-byte wallet secret
// (a JSON array of byte values or base58 text) and the public key it derives.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

std::string base58_encode(const std::vector<uint8_t>& bytes);
// The bytes of base58 text; nothing when a character is outside the alphabet.
std::optional<std::vector<uint8_t>> base58_decode(std::string_view text);

// A Solana public key: base58 text that decodes to exactly 32 bytes.
bool is_public_key(std::string_view text);

// The base58 public key of a wallet secret: a JSON array of 64 byte values when the text
// begins with "[", else base58 text of 64 bytes. The secret's second half must be the public
// key its seed derives. Raises ValueError (its text never holds the secret) when the text
// cannot be read.
std::string derive_public_key(std::string_view secret);

// "abcdef...wxyz": the first 6 characters, "...", the last 4.
std::string short_key(std::string_view key);

}  // namespace tavrin
