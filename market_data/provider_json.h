// Readers for the JSON the market providers send (DexScreener pairs and batch replies): each
// tolerates a missing or wrongly typed member, reading it as absent, since provider replies
// change shape without notice.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin::provider_json {

// `object[key]`; a null value when `object` is not a mapping or lacks `key`.
const Json& member(const Json& object, std::string_view key);

// Non-empty text at `key`, else absent.
std::optional<std::string> text_at(const Json& object, std::string_view key);
// `text_at` of a member already found (a JSON null when absent).
std::optional<std::string> text_of(const Json& value);

// The number at `key` as a whole number (cut towards zero); absent when missing, unreadable or
// outside the 64-bit range.
std::optional<int64_t> whole_at(const Json& object, std::string_view key);
// `whole_at` of a member already found (a JSON null when absent).
std::optional<int64_t> whole_of(const Json& value);

// Per-window numbers ("m5", "h1", ...) keyed as the provider gives them; readable entries only.
WindowValues window_values(const Json& value);

// Per-window buy and sell counts; a window that is not a mapping is left out, an unreadable
// count is absent.
WindowTxns window_txns(const Json& value);

}  // namespace tavrin::provider_json
