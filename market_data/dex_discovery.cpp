// The market service's public discovery side: the DexScreener feed pass and its registration,
// the enrichment of registry records from the token batch endpoint, the discovery loop, the
// dashboard's manual refresh, and the CoinGecko top-30 snapshot.
#include "market_data/dex_discovery.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "market_data/dexscreener_reply.h"
#include "market_data/market_fetcher.h"
#include "market_data/market_interfaces.h"
#include "market_data/market_registry.h"
#include "market_data/trade_stream_status.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "market_data/mint.h"
#include "market_data/provider_json.h"
#include "platform/errors.h"
#include "platform/json_rows.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/state_json.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;
using provider_json::text_at;

constexpr int64_t FEED_PASS_SPACING_MS = 15000;
constexpr double TOP30_SPACING_SECONDS = 60.0;
constexpr std::size_t BATCH_CHUNK = 30;
constexpr std::size_t ENRICH_BATCH = 60;
constexpr std::size_t ENRICH_PRIORITY = 20;
constexpr std::size_t MANUAL_WINDOW = 30;
// How many of a pass's unbuilt hints one hold of the market lock tests against the registry.
constexpr std::size_t REGISTRY_TEST_SLICE = 256;
constexpr std::size_t STATUS_TEXT_CHARACTERS = 240;
constexpr std::size_t TOP30_ERROR_CHARACTERS = 180;
constexpr auto CYCLE_PAUSE = std::chrono::milliseconds(2000);
constexpr auto PAUSED_STEP = std::chrono::milliseconds(250);

std::optional<std::string> https_at(const Json& object, std::string_view key) {
  auto text = text_at(object, key);
  if (text && is_https_link(*text)) {
    return text;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ascii_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The deepest pair per base mint, in order of first appearance; a later pair replaces the kept
// one only when its liquidity is strictly higher.
class DeepestPairs {
 public:
  void add(const Json& reply) { add(decode_dex_pairs(reply)); }
  void add(std::vector<DexPair> pairs) {
    for (auto& pair : pairs) {
      if (!pair.base_address) {
        continue;
      }
      const auto found = index_.find(*pair.base_address);
      if (found == index_.end()) {
        index_.emplace(*pair.base_address, kept_.size());
        kept_.push_back(std::move(pair));
      } else if (pair.liquidity() > kept_[found->second].liquidity()) {
        kept_[found->second] = std::move(pair);
      }
    }
  }
  const std::vector<DexPair>& pairs() const { return kept_; }

 private:
  std::vector<DexPair> kept_;
  std::unordered_map<std::string, std::size_t> index_;
};

// "<prefix><Kind>: <message>", cut to `max_characters`.
std::string failure_text(std::string_view prefix, const std::exception& error, std::size_t max_characters) {
  return cut_characters(std::string(prefix) + describe(error), max_characters);
}

// A rotating window of up to `length` registry mints from `cursor`, wrapping to the start;
// the cursor moves past it. One walk over the records in registry order takes the window's
// mints only: a pass runs every two seconds under the market lock, and copying every mint of a
// registry of thousands for a window of sixty was most of its work.
void take_window(const TokenRegistry& records, std::size_t length, int64_t& cursor, std::vector<std::string>& out,
                 std::unordered_set<std::string>& seen) {
  const std::size_t size = records.size();
  if (size == 0 || length == 0) {
    return;
  }
  length = std::min(length, size);
  const auto start = static_cast<std::size_t>(((cursor % static_cast<int64_t>(size)) + static_cast<int64_t>(size)) %
                                              static_cast<int64_t>(size));
  std::vector<const Text*> window(length, nullptr);  // by place in the window
  std::size_t index = 0;
  for (const TokenRecord& record : records) {
    const std::size_t offset = (index + size - start) % size;
    if (offset < length) {
      window[offset] = &record.mint;
    }
    ++index;
  }
  for (const Text* mint : window) {
    std::string text = mint->str();
    if (seen.insert(text).second) {
      out.push_back(std::move(text));
    }
  }
  cursor = static_cast<int64_t>((start + length) % size);
}

std::string batch_url(const std::string& base, const std::vector<std::string>& mints, std::size_t from,
                      std::size_t count) {
  std::string url = base + std::string(DEX_BATCH_TOKENS);
  for (std::size_t i = from; i < from + count; ++i) {
    if (i > from) {
      url += ',';
    }
    url += mints[i];  // registry mints only: base58, nothing to encode
  }
  return url;
}

}  // namespace

// ---- reply digests --------------------------------------------------------------------------

ReplyDigester::ReplyDigester() {
  // Without a random key the digester answers none, and every reply is read whole.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    return;
  }
  mac_ = EVP_MAC_fetch(nullptr, "GMAC", nullptr);
}

ReplyDigester::~ReplyDigester() {
  EVP_MAC_free(mac_);
}

std::optional<ReplyDigester::Digest> ReplyDigester::digest(std::string_view text) const {
  if (mac_ == nullptr) {
    return std::nullopt;
  }
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac_);
  if (context == nullptr) {
    return std::nullopt;
  }
  // One fixed nonce for every text: the digests are compared with one another, never shown,
  // so the key alone keeps them unpredictable.
  unsigned char nonce[12] = {};
  char cipher[] = "AES-128-GCM";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, nonce, sizeof nonce),
                               OSSL_PARAM_construct_end()};
  Digest digest{};
  std::size_t size = 0;
  const bool made = EVP_MAC_init(context, key_.data(), key_.size(), params) == 1 &&
                    EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                    EVP_MAC_final(context, digest.data(), &size, digest.size()) == 1 && size == digest.size();
  EVP_MAC_CTX_free(context);
  if (!made) {
    return std::nullopt;
  }
  return digest;
}

// ---- free helpers ---------------------------------------------------------------------------

bool is_https_link(std::string_view text) noexcept {
  constexpr std::string_view scheme = "https://";
  if (text.size() <= scheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) {
      return false;
    }
  }
  const char host_start = text[scheme.size()];
  if (host_start == '/' || host_start == '?' || host_start == '#') {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '\\';
  });
}

std::optional<std::vector<Json>> feed_rows(Json reply) {
  Json* list = &reply;
  if (reply.is_object()) {
    if (reply.contains("tokenAddress")) {
      std::vector<Json> one;
      one.push_back(std::move(reply));
      return one;
    }
    if (reply.contains("profiles")) {
      list = &reply["profiles"];
    } else if (reply.contains("data")) {
      list = &reply["data"];
    } else {
      return std::vector<Json>{};
    }
  }
  if (!list->is_array()) {
    return std::nullopt;
  }
  return std::vector<Json>(std::move(list->get_ref<Json::array_t&>()));
}

namespace {

// `feed_chain` of the `chainId` member (a JSON null when absent).
std::string chain_text(const Json& chain) {
  if (chain.is_string()) {
    return ascii_lower(chain.get<std::string>());
  }
  return chain.is_null() ? std::string() : ascii_lower(chain.dump());
}

}  // namespace

std::string feed_chain(const Json& row) { return chain_text(member(row, "chainId")); }

TokenRecord token_skeleton(const Json& hint, int64_t now_ms, std::string_view launchpad_url) {
  TokenRecord record;
  record.mint = text_at(hint, "tokenAddress").value_or("");
  record.symbol = "?";
  const auto description = text_at(hint, "description");
  record.name = description ? cut_characters(*description, SKELETON_NAME_CHARACTERS) : std::string("Solana token");
  record.price = 0.0;
  record.market_cap = 0.0;
  record.fdv = 0.0;
  record.liquidity = 0.0;
  record.url = https_at(hint, "url").value_or(std::string(launchpad_url) + "/coin/" + record.mint);
  record.image = https_at(hint, "icon");
  record.dex = "Solana profile";
  record.txns = WindowTxns{};
  record.volume = WindowValues{};
  record.price_change = WindowValues{};
  record.volume_24h_usd = 0.0;
  record.status = std::string(STATUS_AWAITING_SCOUT);
  record.status_updated = now_ms;
  return record;
}

double top30_strength(double change_1h, double change_24h, double volume, double market_cap) noexcept {
  const double ratio = market_cap > 0 ? volume / market_cap : 0.0;
  const double raw = 50.0 + 3.0 * change_1h + 0.6 * change_24h + std::min(100.0 * ratio, 10.0);
  const double clamped = std::clamp(std::isnan(raw) ? 0.0 : raw, 0.0, 100.0);
  return std::round(clamped * 10.0) / 10.0;
}

std::string_view momentum_text(Top30Momentum momentum) noexcept {
  switch (momentum) {
    case Top30Momentum::Positive: return "positive";
    case Top30Momentum::Mixed: return "mixed";
    case Top30Momentum::Negative: break;
  }
  return "negative";
}

Top30Momentum top30_momentum(double change_1h, double change_24h) noexcept {
  if (change_1h > 0 && change_24h > 0) {
    return Top30Momentum::Positive;
  }
  return (change_1h > 0) != (change_24h > 0) ? Top30Momentum::Mixed : Top30Momentum::Negative;
}

Json Top30Coin::to_json() const {
  return Json{{"id", id},
              {"symbol", symbol},
              {"name", name},
              {"rank", rank},
              {"price", price},
              {"market_cap", market_cap},
              {"volume_24h", volume_24h},
              {"change_1h_pct", change_1h_pct},
              {"change_24h_pct", change_24h_pct},
              {"strength", strength},
              {"momentum", momentum_text(momentum)}};
}

Top30Coin score_top30_coin(const CoinGeckoMarket& coin) {
  Top30Coin out;
  out.id = coin.id.value_or("");
  out.symbol = ascii_upper(coin.symbol.value_or(""));
  out.name = coin.name.value_or("");
  out.rank = coin.rank;
  out.price = coin.price;
  out.market_cap = coin.market_cap;
  out.volume_24h = coin.volume_24h;
  out.change_1h_pct = coin.change_1h_pct;
  out.change_24h_pct = coin.change_24h_pct;
  out.strength = top30_strength(coin.change_1h_pct, coin.change_24h_pct, coin.volume_24h, coin.market_cap);
  out.momentum = top30_momentum(coin.change_1h_pct, coin.change_24h_pct);
  return out;
}

Json score_top30_coin(const Json& coin) { return score_top30_coin(decode_coingecko_market(coin)).to_json(); }

// ---- results ----------------------------------------------------------------------------------

Json DiscoveryFeeds::MarketRefreshResult::to_json() const {
  return Json{{"ok", ok}, {"discovered", discovered}, {"updated", updated}, {"refreshed_at", refreshed_at}};
}

Json DiscoveryFeeds::Top30Snapshot::to_json() const {
  Json list = Json::array();
  for (const Top30Coin& coin : coins) {
    list.push_back(coin.to_json());
  }
  return Json{{"coins", std::move(list)}, {"updated_at", updated_at}, {"error", error}, {"count", count}};
}

// ---- construction -----------------------------------------------------------------------------

DiscoveryFeeds::DiscoveryFeeds(std::recursive_mutex& lock, const Clock& clock, const EnvStore& env,
                               const MarketFetcher& fetcher, MarketRegistry& registry, DiscoverySteps& steps)
    : lock_(lock),
      clock_(clock),
      fetcher_(fetcher),
      registry_(registry),
      steps_(steps),
      coingecko_url_(endpoint(env, "TAVRIN_COINGECKO_URL", COINGECKO_DEFAULT_URL)),
      pump_launchpad_url_(endpoint(env, "TAVRIN_PUMP_LAUNCHPAD_URL", PUMP_LAUNCHPAD_DEFAULT_URL)) {}

int64_t DiscoveryFeeds::search_cursor() const {
  std::lock_guard guard(lock_);
  return search_cursor_;
}

int64_t DiscoveryFeeds::enrich_cursor() const {
  std::lock_guard guard(lock_);
  return enrich_cursor_;
}

// ---- feed pass --------------------------------------------------------------------------------

// What a pass holds of its hints: a built hint, or the text of a kept row of a repeated reply
// (with its mint), built when needed exactly as the row's first reading built it.
struct DiscoveryFeeds::PassHints {
  struct Hint {
    bool built = false;
    Json row;               // the hint, once built
    std::string mint;       // unbuilt: the row's mint
    std::string_view text;  // unbuilt: the row's text, inside one of `replies`
    std::string_view label; // unbuilt: the feed's label
  };
  std::vector<std::unique_ptr<const std::string>> replies;  // the texts unbuilt hints point into
  std::vector<Hint> hints;

  static Json build(const Hint& hint) {
    Json row = parse_outside_json(hint.text);
    row["discovery_source"] = "DexScreener " + std::string(hint.label);
    return row;
  }
  Json take(Hint& hint) { return hint.built ? std::move(hint.row) : build(hint); }
};

std::vector<Json> DiscoveryFeeds::dex_discovery_profiles() {
  PassHints pass = feed_pass();
  std::vector<Json> hints;
  hints.reserve(pass.hints.size());
  for (PassHints::Hint& hint : pass.hints) {
    hints.push_back(pass.take(hint));
  }
  return hints;
}

DiscoveryFeeds::PassHints DiscoveryFeeds::feed_pass() {
  struct Feed {
    std::string_view label;
    std::string_view path;
  };
  static constexpr Feed feeds[] = {{"profiles", DEX_PROFILES},
                                   {"recent_updates", DEX_UPDATES},
                                   {"boosts", DEX_BOOSTS},
                                   {"top_boosts", DEX_TOP_BOOSTS}};

  PassHints pass;
  std::unordered_set<std::string> seen;
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, int64_t>> counts;

  // Taken at the start and put back at the end, so no fetch runs under the lock.
  std::array<FeedReading, FEED_COUNT> readings;
  {
    std::lock_guard guard(readings_lock_);
    readings = readings_;
  }
  // A reading holds while every feed before it read the same as when it was taken.
  bool same_so_far = true;
  static_assert(std::size(feeds) == FEED_COUNT);
  for (std::size_t at = 0; at < FEED_COUNT; ++at) {
    const auto& feed = feeds[at];
    FeedReading& reading = readings[at];
    const std::string label(feed.label);
    try {
      // The rows this feed adds and the mints it met first, taken into the pass and `seen`
      // only once the whole reply has been read.
      std::vector<PassHints::Hint> kept;
      std::unordered_set<std::string> first_here;
      int64_t count = 0;
      const auto take = [&](Json& row) {
        if (!row.is_object() || feed_chain(row) != "solana") {
          return false;
        }
        const auto mint = text_at(row, "tokenAddress");
        // A malformed address never becomes a hint: it would reach the registry and URLs.
        if (!mint || !is_valid_mint(*mint)) {
          return false;
        }
        ++count;
        if (!seen.contains(*mint) && first_here.insert(*mint).second) {
          row["discovery_source"] = "DexScreener " + label;
          PassHints::Hint hint;
          hint.built = true;
          hint.row = std::move(row);
          hint.mint = *mint;
          kept.push_back(std::move(hint));
          return true;
        }
        return false;
      };
      auto text = std::make_unique<const std::string>(
          fetcher_.get_text(fetcher_.dexscreener_url() + std::string(feed.path)));
      const std::optional<ReplyDigester::Digest> digest = digester_.digest(*text);
      if (same_so_far && digest && reading.valid && reading.size == text->size() && reading.digest == *digest) {
        // The reply of the last pass again, after the same feeds: the same rows are kept.
        // Their mints are read where the last reading found them, and a row is built only
        // when its hint is.
        for (const FeedReading::Kept& place : reading.kept) {
          const std::string_view row = std::string_view(*text).substr(place.offset, place.length);
          if (place.mint_length == 0) {
            Json whole = parse_outside_json(row);
            take(whole);
            continue;
          }
          PassHints::Hint hint;
          hint.mint = std::string(row.substr(place.mint_offset, place.mint_length));
          hint.text = row;
          hint.label = feed.label;
          first_here.insert(hint.mint);
          kept.push_back(std::move(hint));
        }
        count = reading.count;
        if (std::any_of(kept.begin(), kept.end(), [](const PassHints::Hint& hint) { return !hint.built; })) {
          pass.replies.push_back(std::move(text));
        }
      } else {
        same_so_far = false;
        reading = FeedReading{};
        std::vector<FeedReading::Kept> places;
        // A list is read a row at a time and only the rows it keeps are built: every feed
        // lists its whole set of tokens, most of them met in an earlier feed of the pass (or
        // already in this one), so of most rows only the chain and the address are read.
        static constexpr std::string_view row_keys[] = {"chainId", "tokenAddress"};
        const auto skimmed = [&](const SkimmedRow& row) {
          if (!row.object) {
            return;
          }
          static const Json absent;
          if (chain_text(row.members[0] ? *row.members[0] : absent) != "solana") {
            return;
          }
          const auto mint = provider_json::text_of(row.members[1] ? *row.members[1] : absent);
          if (!mint || !is_valid_mint(*mint)) {
            return;
          }
          if (seen.contains(*mint) || first_here.contains(*mint)) {
            ++count;  // counted as `take` counts it; a repeat is never kept
            return;
          }
          Json whole = parse_outside_json(row.text);
          if (take(whole)) {
            FeedReading::Kept place{static_cast<uint32_t>(row.text.data() - text->data()),
                                    static_cast<uint32_t>(row.text.size()), 0, 0};
            // The kept mint as a text of its own in the row: a valid mint needs no escape, so
            // where it is written plainly its letters are the mint.
            const std::string& kept_mint = kept.back().mint;
            const std::size_t quoted = row.text.find("\"" + kept_mint + "\"");
            if (quoted != std::string_view::npos) {
              place.mint_offset = static_cast<uint32_t>(quoted + 1);
              place.mint_length = static_cast<uint32_t>(kept_mint.size());
            }
            places.push_back(place);
          }
        };
        if (skim_outside_json_rows(*text, row_keys, skimmed)) {
          if (digest && text->size() <= std::numeric_limits<uint32_t>::max()) {
            reading = FeedReading{true, text->size(), *digest, std::move(places), count};
          }
        } else {
          auto rows = feed_rows(parse_outside_json(*text));
          if (!rows) {
            throw TavrinError(ErrorKind::Type, "unexpected reply shape");
          }
          for (auto& row : *rows) {
            take(row);
          }
        }
      }
      seen.merge(first_here);
      std::move(kept.begin(), kept.end(), std::back_inserter(pass.hints));
      counts.emplace_back(label, count);
    } catch (const std::exception&) {
      same_so_far = false;
      reading = FeedReading{};
      errors.push_back(label + " unavailable");
    }
  }
  {
    std::lock_guard guard(readings_lock_);
    readings_ = std::move(readings);
  }

  std::string query;
  {
    std::lock_guard guard(lock_);
    constexpr auto query_count = static_cast<int64_t>(std::size(DISCOVERY_SEARCH_QUERIES));
    query = std::string(DISCOVERY_SEARCH_QUERIES[((search_cursor_ % query_count) + query_count) % query_count]);
    ++search_cursor_;
  }
  try {
    const auto pairs = decode_search_pair_links(
        fetcher_.get_text(fetcher_.dexscreener_url() + std::string(DEX_SEARCH) + url_encode(query)));
    if (!pairs) {
      throw TavrinError(ErrorKind::Type, "unexpected reply shape");
    }
    int64_t count = 0;
    for (const DexPair& pair : *pairs) {
      if (pair.chain_id != "solana") {
        continue;
      }
      const OptText& mint = pair.base_address;
      if (!mint || !is_valid_mint(*mint)) {
        continue;
      }
      ++count;
      if (seen.insert(*mint).second) {
        Json hint{{"chainId", "solana"}, {"tokenAddress", *mint}};
        if (pair.url) {
          hint["url"] = *pair.url;
        }
        hint["discovery_source"] = "DexScreener search";
        PassHints::Hint kept;
        kept.built = true;
        kept.row = std::move(hint);
        kept.mint = *mint;
        pass.hints.push_back(std::move(kept));
      }
    }
    counts.emplace_back("search", count);
  } catch (const std::exception&) {
    errors.push_back("search unavailable");
  }

  {
    std::lock_guard guard(lock_);
    Json sources = sources_.get();
    if (!sources.is_object()) {
      sources = Json::object();
    }
    for (const auto& [label, count] : counts) {
      sources[label] = count;
    }
    sources_.set(std::move(sources));
    error_.set(join(errors, "; "));
  }
  return pass;
}

int64_t DiscoveryFeeds::register_pass_hints(PassHints& pass, const std::optional<std::string>& event_source) {
  int64_t registered = 0;
  std::vector<bool> known(pass.hints.size(), false);
  for (std::size_t from = 0; from < pass.hints.size(); from += REGISTRY_TEST_SLICE) {
    const std::size_t to = std::min(pass.hints.size(), from + REGISTRY_TEST_SLICE);
    {
      // Unbuilt hints whose mints are registered (what their built hints would meet: nothing
      // to register), a slice of them per hold of the market lock rather than one each.
      std::lock_guard guard(lock_);
      for (std::size_t at = from; at < to; ++at) {
        known[at] = !pass.hints[at].built && registry_.records_locked().contains(pass.hints[at].mint);
      }
    }
    for (std::size_t at = from; at < to; ++at) {
      if (!known[at]) {
        registered += register_hint(pass.take(pass.hints[at]), event_source) ? 1 : 0;
      }
    }
  }
  return registered;
}

int64_t DiscoveryFeeds::register_discovery_hints(const std::vector<Json>& hints,
                                                 const std::optional<std::string>& event_source) {
  int64_t registered = 0;
  for (const auto& hint : hints) {
    registered += register_hint(hint, event_source) ? 1 : 0;
  }
  return registered;
}

bool DiscoveryFeeds::register_hint(const Json& hint, const std::optional<std::string>& event_source) {
  if (!hint.is_object() || feed_chain(hint) != "solana") {
    return false;
  }
  const auto mint = text_at(hint, "tokenAddress");
  if (!mint || !is_valid_mint(*mint)) {
    return false;
  }
  // One lock over the existence test, the registration and its event, so a feed pass of the
  // loop and a manual refresh never announce the same token twice. `_remember` does no
  // network work.
  std::lock_guard guard(lock_);
  if (registry_.records_locked().contains(*mint)) {
    return false;  // hidden records count: a reset's protected tokens are not "new"
  }
  const int64_t now = clock_.now_ms();
  TokenRecord skeleton = token_skeleton(hint, now, pump_launchpad_url_);
  const std::string name = skeleton.name.value_or("");
  registry_.remember(std::move(skeleton));
  if (!registry_.records_locked().contains(*mint)) {
    return false;
  }
  const std::string source =
      event_source ? *event_source : text_at(hint, "discovery_source").value_or("DexScreener");
  registry_.add_event(Json{{"type", "new_token"},
                 {"mint", *mint},
                 {"symbol", "?"},
                 {"name", name},
                 {"ts", now},
                 {"source", source}});
  return true;
}

// ---- enrichment -------------------------------------------------------------------------------

int64_t DiscoveryFeeds::apply_enrichment(const std::vector<DexPair>& pairs, bool manual) {
  // The pass's quotes go to the store together after the loop, with the market lock released:
  // a pass can price dozens of pairs, and a store write each under the lock stalled every
  // reader of the market for that long.
  const std::unique_ptr<DiscoverySteps::EnrichmentRecording> recording = steps_.begin_enrichment();
  int64_t updated = 0;
  for (const DexPair& pair : pairs) {
    const std::string& mint = *pair.base_address;  // kept pairs all have one
    TokenRecord* record = registry_.records_locked().find(mint);
    if (record == nullptr) {
      continue;  // not registered, or gone with a discovery reset
    }
    const int64_t now = clock_.now_ms();
    // Prices a trade stream set within the last 3 s are fresher than the pair's.
    const bool stream_fresh =
        manual ? steps_.live_trade_prices_enabled() && record->helius_last_trade_at && now - *record->helius_last_trade_at < STREAM_FRESH_MS
               : record->last_trade_ts && now - *record->last_trade_ts < STREAM_FRESH_MS;
    const double price_usd = pair.price_usd.value_or(0.0);

    record->symbol = pair.base_symbol ? pair.base_symbol : OptText(record->symbol.value_or("?"));
    record->name = pair.base_name ? pair.base_name : OptText(record->name.value_or("Unknown token"));
    if (!stream_fresh) {
      if (price_usd > 0) {
        record->price = price_usd;
        record->price_source = "dexscreener_priceUsd";
        record->price_updated_at = now;
      } else if (!record->price_source) {
        record->price_source = "unknown";
      }
    }
    record->market_cap = pair.market_cap.value_or(0.0);
    if (pair.fdv) {
      record->fdv = *pair.fdv;
    } else if (!record->fdv) {
      record->fdv = 0.0;
    }
    record->liquidity = pair.liquidity();

    if (pair.volume) {
      record->volume = *pair.volume;
    } else if (!record->volume) {
      record->volume = WindowValues{};
    }
    // The loop reads the 24 h volume from the pair only; the manual refresh from whichever
    // volume mapping the record now holds.
    std::optional<double> h24;
    if (manual) {
      h24 = record->volume->get("h24");
    } else if (pair.volume) {
      h24 = pair.volume->get("h24");
    }
    record->volume_24h_usd = h24 ? *h24 : record->volume_24h_usd.value_or(0.0);

    if (pair.txns) {
      record->txns = *pair.txns;
    } else if (!record->txns) {
      record->txns = WindowTxns{};
    }
    if (pair.price_change) {
      record->price_change = *pair.price_change;
    } else if (!record->price_change) {
      record->price_change = WindowValues{};
    }
    if (pair.pair_created_at) {
      record->pair_created_at = pair.pair_created_at;
    }
    if (pair.dex_id) {
      record->dex = pair.dex_id;
    }
    if (pair.pair_address) {
      record->pair = pair.pair_address;
    }
    if (pair.url && is_https_link(*pair.url)) {
      record->url = pair.url;
    }

    if (const std::optional<QualityVerdict> verdict = steps_.quality_check(*record)) {
      if ((record = registry_.records_locked().find(mint)) == nullptr) {
        continue;
      }
      record->quality_eligible = verdict->eligible;
      record->quality_reason = verdict->reason;
    }
    recording->enriched(*record, price_usd > 0);
    ++updated;
  }
  recording->commit();
  return updated;
}

void DiscoveryFeeds::enrich_registry() {
  try {
    std::vector<std::string> batch;
    {
      std::lock_guard guard(lock_);
      std::unordered_set<std::string> seen;
      for (const auto& mint : steps_.priority_mints_locked()) {
        if (batch.size() == ENRICH_PRIORITY) {
          break;
        }
        if (registry_.records_locked().contains(mint) && seen.insert(mint).second) {
          batch.push_back(mint);
        }
      }
      take_window(registry_.records_locked(), ENRICH_BATCH - batch.size(), enrich_cursor_, batch, seen);
    }
    if (batch.empty()) {
      return;
    }

    DeepestPairs deepest;
    for (std::size_t from = 0; from < batch.size(); from += BATCH_CHUNK) {
      const std::size_t count = std::min(BATCH_CHUNK, batch.size() - from);
      // The reply's pairs are read straight from its text: a pair is some fifty members, of
      // which enrichment takes fifteen.
      std::vector<DexPair> pairs;
      try {
        pairs = decode_dex_pairs_text(fetcher_.get_text(batch_url(fetcher_.dexscreener_url(), batch, from, count)));
      } catch (const std::exception&) {
        continue;  // its mints come round again in later windows
      }
      deepest.add(std::move(pairs));
    }
    apply_enrichment(deepest.pairs(), false);
  } catch (const std::exception& error) {
    // While the socket is up its own state is the more useful text to show.
    steps_.show_feed_failure(failure_text("Token enrichment: ", error, STATUS_TEXT_CHARACTERS), true);
  }
}

// ---- the loop ---------------------------------------------------------------------------------

bool DiscoveryFeeds::discovery_cycle() {
  if (steps_.market_paused()) {
    return false;
  }
  refresh_top30();
  if (clock_.now_ms() - last_poll_.load() > FEED_PASS_SPACING_MS) {
    try {
      PassHints pass = feed_pass();
      register_pass_hints(pass, std::nullopt);
      last_poll_ = clock_.now_ms();
    } catch (const std::exception& error) {
      std::lock_guard guard(lock_);
      error_.set(failure_text("Discovery fallback: ", error, STATUS_TEXT_CHARACTERS));
    }
  }
  enrich_registry();
  return true;
}

void DiscoveryFeeds::discovery_loop(LoopSignal& signal) {
  while (steps_.market_running() && !signal.stopping()) {
    bool worked = true;
    try {
      worked = discovery_cycle();
    } catch (...) {
      // Every step absorbs its own failures; whatever escapes must not end discovery.
    }
    if (!signal.sleep_for(worked ? CYCLE_PAUSE : PAUSED_STEP)) {
      return;
    }
  }
}

// ---- manual refresh ---------------------------------------------------------------------------

DiscoveryFeeds::MarketRefreshResult DiscoveryFeeds::refresh_now() {
  MarketRefreshResult result;
  try {
    PassHints pass = feed_pass();
    result.discovered = register_pass_hints(pass, std::string("Manual market refresh"));
    last_poll_ = clock_.now_ms();
  } catch (const std::exception& error) {
    steps_.show_feed_failure(failure_text("Manual discovery refresh: ", error, STATUS_TEXT_CHARACTERS), false);
  }

  std::vector<std::string> window;
  {
    std::lock_guard guard(lock_);
    std::unordered_set<std::string> seen;
    take_window(registry_.records_locked(), MANUAL_WINDOW, enrich_cursor_, window, seen);
  }
  if (!window.empty()) {
    DeepestPairs deepest;
    deepest.add(fetcher_.get(batch_url(fetcher_.dexscreener_url(), window, 0, window.size())));  // failures reach the caller
    result.updated = apply_enrichment(deepest.pairs(), true);
  }
  result.refreshed_at = clock_.now_ms();
  return result;
}

// ---- top-30 snapshot --------------------------------------------------------------------------

void DiscoveryFeeds::refresh_top30() {
  {
    std::lock_guard guard(lock_);
    const double now_s = clock_.now_seconds();
    if (now_s - last_top30_poll_ < TOP30_SPACING_SECONDS) {
      return;
    }
    last_top30_poll_ = now_s;  // before the fetch: a failed attempt waits its 60 s too
  }
  try {
    const Json reply = fetcher_.get(coingecko_url_ + std::string(COINGECKO_MARKETS));
    std::vector<Top30Coin> coins;
    if (reply.is_array()) {
      coins.reserve(reply.size());
      for (const auto& coin : reply) {
        coins.push_back(score_top30_coin(decode_coingecko_market(coin)));
      }
    }
    std::lock_guard guard(lock_);
    top30_coins_ = std::move(coins);
    top30_updated_at_ = clock_.now_ms();
    top30_error_.clear();
  } catch (const std::exception& error) {
    std::lock_guard guard(lock_);
    top30_error_ = failure_text("Top-30 snapshot unavailable: ", error, TOP30_ERROR_CHARACTERS);
  }
}

DiscoveryFeeds::Top30Snapshot DiscoveryFeeds::top30_snapshot() const {
  std::lock_guard guard(lock_);
  Top30Snapshot snapshot;
  snapshot.coins = top30_coins_;
  snapshot.updated_at = top30_updated_at_;
  snapshot.error = top30_error_;
  snapshot.count = top30_coins_.size();
  return snapshot;
}

}  // namespace tavrin
