#include "dashboard_server/wallet_keys.h"

#include "platform/json_text.h"
#include "platform/solana.h"

namespace tavrin {

bool is_public_key(std::string_view text) {
  // Longer texts cannot be 32 bytes; refusing them first keeps the decode short.
  return text.size() >= 32 && text.size() <= 44 && solana::pubkey_from_base58(text).has_value();
}

std::string derive_public_key(std::string_view secret) {
  // The layer's errors are fixed texts that never repeat the secret.
  return solana::Keypair::from_text(trim_blanks(secret)).public_key_base58();
}

std::string short_key(std::string_view key) {
  if (key.size() <= 10) {
    return std::string(key);
  }
  return std::string(key.substr(0, 6)) + "..." + std::string(key.substr(key.size() - 4));
}

}  // namespace tavrin
