// Loopback fakes of the public discovery services: DexScreener's four token feeds, its pair
// search and its token batch endpoint, and CoinGecko's markets list.
//
// Replies have the shapes the real services send: the feeds answer a list of profile or boost
// rows (a test may script a single object or an error instead), the search answers
// {"schemaVersion", "pairs"}, the batch endpoint answers a bare list of the known pairs whose
// base token was asked for, and CoinGecko answers a list of coins. Unscripted, every feed,
// the batch endpoint and CoinGecko answer an empty list and the search answers no pairs.
// Thread-safe: scripting and reading may overlap with requests being served.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service.h"
#include "platform/json.h"

namespace tavrin::kit {

enum class DexFeed { Profiles, RecentUpdates, Boosts, TopBoosts };

// The path a feed is served on.
std::string_view dex_feed_path(DexFeed feed);

class FakeDexScreener {
 public:
  FakeDexScreener();
  FakeDexScreener(const FakeDexScreener&) = delete;
  FakeDexScreener& operator=(const FakeDexScreener&) = delete;

  std::string base_url() const { return service_.base_url(); }
  FakeService& service() { return service_; }

  // What a feed answers from now on.
  void feed(DexFeed which, const Json& body);
  void feed_reply(DexFeed which, FakeReply reply);

  // The pairs the search answers for one query (other queries find nothing), or one reply
  // for every query.
  void search(const std::string& query, const std::vector<Json>& pairs);
  void search_reply(FakeReply reply);

  // A pair the batch endpoint knows; it is answered whenever its base token is asked for.
  void add_pair(Json pair);
  // Every batch request answers this from now on (a failure, a mapping-shaped reply, ...).
  void batch_reply(FakeReply reply);

  // The mints asked of the batch endpoint, one list per request, oldest first.
  std::vector<std::vector<std::string>> batch_requests() const;
  // The decoded search queries, oldest first.
  std::vector<std::string> search_queries() const;
  std::size_t feed_requests(DexFeed which) const;

 private:
  struct State;
  FakeService service_;
  std::shared_ptr<State> state_;
};

class FakeCoinGecko {
 public:
  FakeCoinGecko();
  FakeCoinGecko(const FakeCoinGecko&) = delete;
  FakeCoinGecko& operator=(const FakeCoinGecko&) = delete;

  std::string base_url() const { return service_.base_url(); }
  FakeService& service() { return service_; }

  // What "/api/v3/coins/markets" answers from now on.
  void markets(const Json& body);
  void markets_reply(FakeReply reply);
  std::vector<RecordedRequest> market_requests() const;

 private:
  FakeService service_;
};

}  // namespace tavrin::kit
