/*
 * Puts HTTP routes on a `FakeService` and reads what was asked back from that service's request
 * record. The newest matching route wins, so the constructors' default routes answer until a later
 * scripted reply on the same path shadows them. The default search and batch handlers look into a
 * shared `State` under its mutex when a request arrives, so entries added after construction are
 * served too. The CoinGecko fake keeps no state beyond its one route.
 */
#include "fake_dexscreener_feeds.h"

#include <algorithm>
#include <mutex>

namespace tavrin::kit {

namespace {

constexpr const char* kSearchPath = "/latest/dex/search";
constexpr const char* kBatchPattern = "/tokens/v1/solana/(.*)";
constexpr const char* kMarketsPath = "/api/v3/coins/markets";

// Drops empty items: ",a,,b" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) {
      out.push_back(text.substr(start, end - start));
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

Json no_pairs() { return Json{{"schemaVersion", "1.0.0"}, {"pairs", Json::array()}}; }

}  // namespace

std::string_view dex_feed_path(DexFeed feed) {
  switch (feed) {
    case DexFeed::Profiles:
      return "/token-profiles/latest/v1";
    case DexFeed::RecentUpdates:
      return "/token-profiles/recent-updates/v1";
    case DexFeed::Boosts:
      return "/token-boosts/latest/v1";
    case DexFeed::TopBoosts:
      return "/token-boosts/top/v1";
  }
  return "";
}

// Shared with the route handlers, which hold their own reference: `state_` is destroyed before
// `service_`, and a handler may still run in between.
struct FakeDexScreener::State {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<Json>>> searches;
  std::vector<Json> pairs;
};

FakeDexScreener::FakeDexScreener() : state_(std::make_shared<State>()) {
  for (const DexFeed feed : {DexFeed::Profiles, DexFeed::RecentUpdates, DexFeed::Boosts, DexFeed::TopBoosts}) {
    service_.reply("GET", std::string(dex_feed_path(feed)), FakeReply::json(Json::array()));
  }
  service_.on("GET", kSearchPath, [state = state_](const RecordedRequest& request) {
    std::lock_guard guard(state->mutex);
    const std::string query = request.param("q");
    // Newest entry first, so scripting the same query again replaces its earlier answer.
    for (auto it = state->searches.rbegin(); it != state->searches.rend(); ++it) {
      if (it->first == query) {
        return FakeReply::json(Json{{"schemaVersion", "1.0.0"}, {"pairs", it->second}});
      }
    }
    return FakeReply::json(no_pairs());
  });
  service_.on("GET", kBatchPattern, [state = state_](const RecordedRequest& request) {
    const std::string prefix = "/tokens/v1/solana/";
    // The route matches whole paths, so the prefix is present here and the `substr` stays in
    // range.
    const std::vector<std::string> asked = split_commas(request.path.substr(prefix.size()));
    std::lock_guard guard(state->mutex);
    Json reply = Json::array();
    for (const auto& pair : state->pairs) {
      // A pair without a base token gets "", which `split_commas` never returns, so it is not
      // answered. Replies keep the `add_pair` order, and a mint asked for twice yields its pair
      // once.
      const std::string base = pair.contains("baseToken") ? pair["baseToken"].value("address", "") : "";
      if (std::find(asked.begin(), asked.end(), base) != asked.end()) {
        reply.push_back(pair);
      }
    }
    return FakeReply::json(reply);
  });
}

void FakeDexScreener::feed(DexFeed which, const Json& body) { feed_reply(which, FakeReply::json(body)); }

void FakeDexScreener::feed_reply(DexFeed which, FakeReply reply) {
  service_.reply("GET", std::string(dex_feed_path(which)), std::move(reply));
}

// Seen only by the constructor's handler: after `search_reply`, the newer route answers and these
// entries are not consulted.
void FakeDexScreener::search(const std::string& query, const std::vector<Json>& pairs) {
  std::lock_guard guard(state_->mutex);
  state_->searches.emplace_back(query, pairs);
}

void FakeDexScreener::search_reply(FakeReply reply) { service_.reply("GET", kSearchPath, std::move(reply)); }

void FakeDexScreener::add_pair(Json pair) {
  std::lock_guard guard(state_->mutex);
  state_->pairs.push_back(std::move(pair));
}

void FakeDexScreener::batch_reply(FakeReply reply) { service_.reply("GET", kBatchPattern, std::move(reply)); }

// Built from the request record, not from the handler, so requests answered by `batch_reply` are
// listed as well.
std::vector<std::vector<std::string>> FakeDexScreener::batch_requests() const {
  std::vector<std::vector<std::string>> out;
  const std::string prefix = "/tokens/v1/solana/";
  for (const auto& request : service_.requests(kBatchPattern)) {
    out.push_back(split_commas(request.path.substr(prefix.size())));
  }
  return out;
}

std::vector<std::string> FakeDexScreener::search_queries() const {
  std::vector<std::string> out;
  for (const auto& request : service_.requests(kSearchPath)) {
    out.push_back(request.param("q"));
  }
  return out;
}

std::size_t FakeDexScreener::feed_requests(DexFeed which) const { return service_.count(dex_feed_path(which)); }

FakeCoinGecko::FakeCoinGecko() { markets(Json::array()); }

void FakeCoinGecko::markets(const Json& body) { markets_reply(FakeReply::json(body)); }

void FakeCoinGecko::markets_reply(FakeReply reply) { service_.reply("GET", kMarketsPath, std::move(reply)); }

std::vector<RecordedRequest> FakeCoinGecko::market_requests() const { return service_.requests(kMarketsPath); }

}  // namespace tavrin::kit
