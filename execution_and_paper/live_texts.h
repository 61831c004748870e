// The live executor's user-facing texts that more than one file uses.
// Thread-safe: constants.
#pragma once

namespace tavrin {

// The key is kept by the connections setup (never typed into a file by hand), so the texts
// send the user there.
inline constexpr const char* EMPTY_PRIVATE_KEY_TEXT =
    "SOLANA_PRIVATE_KEY is empty in the environment loaded by Tavrin. Open Settings → AI & Wallet "
    "Connections and save the key again.";
inline constexpr const char* INVALID_PRIVATE_KEY_TEXT = "Invalid SOLANA_PRIVATE_KEY format.";
inline constexpr const char* KEY_MISMATCH_TEXT =
    "SOLANA_PUBLIC_KEY does not match the configured private key. Live trade blocked.";

}  // namespace tavrin
