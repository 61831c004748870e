/*
 * Decides whether a text has the length and alphabet of a mint address, and makes outside text
 * short and printable enough to quote in messages.
 */
#include "market_data/mint.h"

namespace tavrin {

namespace {

constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

bool is_base58(char c) noexcept { return BASE58_ALPHABET.find(c) != std::string_view::npos; }

}  // namespace

bool is_valid_mint(std::string_view text) noexcept {
  if (text.size() < MIN_MINT_LENGTH || text.size() > MAX_MINT_LENGTH) {
    return false;
  }
  for (const char c : text) {
    if (!is_base58(c)) {
      return false;
    }
  }
  return true;
}

std::string mint_excerpt(std::string_view text) {
  constexpr std::size_t limit = 48;
  std::string out;
  // The 3 extra places hold the dots, so a cut text of 51 characters fits without growing again.
  out.reserve(limit + 3);
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  if (text.size() > limit) {
    out += "...";
  }
  return out;
}

}  // namespace tavrin
