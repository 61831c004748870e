// The few wallet-key checks the connection routes need, on the Solana layer: a public key is
// base58 text of 32 bytes, and a 64-byte wallet secret (a JSON array of byte values or base58
// text) derives its public key. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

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
