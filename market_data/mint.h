// The rule for mint addresses that come from outside: provider feeds, stream messages, the
// dashboard's search box.
//
// A mint goes into the registry and into request paths only when it is a well-formed base58
// address: 32 to 44 characters, every one from the base58 alphabet (no 0, O, I or l, no
// punctuation, no blanks). Anything else is refused before it can reach a URL.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::size_t MIN_MINT_LENGTH = 32;
inline constexpr std::size_t MAX_MINT_LENGTH = 44;

// True for a well-formed base58 mint address.
bool is_valid_mint(std::string_view text) noexcept;

// A short, printable excerpt of untrusted text for messages: at most 48 characters, control
// characters and non-ASCII bytes shown as "?", "..." appended when cut.
std::string mint_excerpt(std::string_view text);

}  // namespace tavrin
