// The stateless side of the market service's public discovery: the feed and CoinGecko paths,
// the reading of feed replies, the token skeleton made from a discovery hint, the scoring of
// a top-30 coin, and the checks that keep outside links and texts safe to show. The operations
// themselves are members of `LiveMarket` (market_data/live_market.h).
//
// Feed values reach the dashboard and request paths: mints pass the base58 rule of
// market_data/mint.h, links are kept only when they are https addresses, and names and symbols
// are stored as plain text (the dashboard escapes them on display).
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// DexScreener's top-boosts feed (the other feed paths live beside the service).
inline constexpr std::string_view DEX_TOP_BOOSTS = "/token-boosts/top/v1";
// CoinGecko's markets list, 30 largest coins by market cap, with 1 h and 24 h changes.
inline constexpr std::string_view COINGECKO_MARKETS =
    "/api/v3/coins/markets?vs_currency=usd&order=market_cap_desc&per_page=30&page=1&sparkline=false"
    "&price_change_percentage=1h%2C24h";
inline constexpr std::string_view COINGECKO_DEFAULT_URL = "https://api.coingecko.com";
// The Pump launchpad's site; a token's page is "<site>/coin/<mint>".
inline constexpr std::string_view PUMP_LAUNCHPAD_DEFAULT_URL = "https://pump.fun";

// The queries the rotating search cycles through, one per feed pass.
inline constexpr std::string_view DISCOVERY_SEARCH_QUERIES[] = {"pump", "pumpswap", "SOL", "USDC"};

// Longest token name taken from a profile description, in characters.
inline constexpr std::size_t SKELETON_NAME_CHARACTERS = 90;

// True for an absolute https address without blanks or control characters: the only links
// from a feed that are stored and later shown as links.
bool is_https_link(std::string_view text) noexcept;

// At most `max_characters` UTF-8 characters of `text` (never cuts inside a character).
std::string cut_characters(std::string_view text, std::size_t max_characters);

// The rows of a feed reply: a list as it is; a mapping with `tokenAddress` as a one-row list,
// else its `profiles`, else its `data`, else no rows. Absent when the result is not a list
// (the feed's reply has an unexpected shape).
std::optional<std::vector<Json>> feed_rows(const Json& reply);

// The chain of a feed row as lower-case text ("" when absent).
std::string feed_chain(const Json& row);

// The registry record first made for a discovered token. Its `url` is the hint's when that is
// an https address, else the launchpad page of the mint; its `image` is the hint's `icon` only
// when that is an https address.
TokenRecord token_skeleton(const Json& hint, int64_t now_ms, std::string_view launchpad_url);

// One CoinGecko markets row scored as a top-30 coin: {id, symbol (upper case), name, rank,
// price, market_cap, volume_24h, change_1h_pct, change_24h_pct, strength, momentum}. Raises a
// TypeError-kind error when the row is not a mapping.
Json score_top30_coin(const Json& coin);

// The strength of a coin: 50 + 3 h1 + 0.6 h24 + min(100 vol/cap, 10) (the last term 0 without
// a positive cap), clamped to 0..100 and rounded to one decimal.
double top30_strength(double change_1h, double change_24h, double volume, double market_cap) noexcept;

}  // namespace tavrin
