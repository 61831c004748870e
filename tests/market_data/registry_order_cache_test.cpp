#include "market_data/registry_order_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace registry_order_cache_test {
namespace {

using tavrin::RegistryOrderCache;
using tavrin::Text;

// Mints that keep their text blocks between passes, as registry records do.
struct Registry {
  explicit Registry(int count) {
    for (int i = 0; i < count; ++i) {
      order.push_back(named("Mint" + std::to_string(i)));
    }
  }
  Text named(const std::string& name) {
    auto [entry, inserted] = texts.try_emplace(name, Text(name));
    return entry->second;
  }
  void remove(const std::string& name) {
    std::erase_if(order, [&](const Text& mint) { return mint == name; });
  }
  void move_to_end(const std::string& name) {
    remove(name);
    order.push_back(named(name));
  }

  std::map<std::string, Text> texts;
  std::vector<Text> order;
};

// One pass: the value each listed mint had in the previous pass (-1: not found), and the pass
// keeps every mint's position in the list as its value.
std::vector<int> pass(RegistryOrderCache<int>& cache, const std::vector<Text>& mints) {
  std::vector<int> found;
  cache.begin_pass(mints.size());
  for (std::size_t i = 0; i < mints.size(); ++i) {
    const int* last = cache.find(mints[i]);
    found.push_back(last != nullptr ? *last : -1);
    cache.keep(mints[i], static_cast<int>(i));
  }
  return found;
}

TEST(RegistryOrderCache, FindsTheLastPassesTokensAcrossTheRegistrysChanges) {
  struct Case {
    const char* name;
    void (*change)(Registry&);
    std::vector<int> expected;  // per listed mint after the change
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Registry&) {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"a departure", [](Registry& r) { r.remove("Mint2"); }, {0, 1, 3, 4, 5, 6, 7}},
      // The moved token is met where the walk no longer looks: it is the caller's to resolve.
      {"a move to the end", [](Registry& r) { r.move_to_end("Mint1"); }, {0, 2, 3, 4, 5, 6, 7, -1}},
      {"an arrival", [](Registry& r) { r.order.push_back(r.named("MintNew")); }, {0, 1, 2, 3, 4, 5, 6, 7, -1}},
      // More departures in a row than the walk looks past: the rest is left to the caller.
      {"a long run of departures",
       [](Registry& r) {
         for (const char* name : {"Mint1", "Mint2", "Mint3", "Mint4", "Mint5"}) {
           r.remove(name);
         }
       },
       {0, -1, -1}},
      // Equal text in another block is another registration: never taken for the old one.
      {"a re-registered mint",
       [](Registry& r) {
         r.texts.erase("Mint3");
         r.order[3] = r.named("Mint3");
       },
       {0, 1, 2, -1, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    Registry registry(8);
    RegistryOrderCache<int> cache;
    EXPECT_EQ(pass(cache, registry.order), std::vector<int>(8, -1)) << c.name;
    c.change(registry);
    EXPECT_EQ(pass(cache, registry.order), c.expected) << c.name;
  }
}

// A pass whose caller resolves each miss itself, as the callers do with their own map, and
// hands the walk the resolved token's place in the previous pass (`resume_after`). Per listed
// mint: the value the walk found, or -1 for a miss the caller had to resolve.
std::vector<int> resuming_pass(RegistryOrderCache<int>& cache, std::map<const char*, int>& places,
                               const std::vector<Text>& mints) {
  std::vector<int> found;
  std::map<const char*, int> kept;
  cache.begin_pass(mints.size());
  for (std::size_t i = 0; i < mints.size(); ++i) {
    const int* last = cache.find(mints[i]);
    found.push_back(last != nullptr ? *last : -1);
    if (last == nullptr) {
      if (const auto place = places.find(mints[i].data()); place != places.end()) {
        cache.resume_after(static_cast<std::size_t>(place->second));
      }
    }
    cache.keep(mints[i], static_cast<int>(i));
    kept[mints[i].data()] = static_cast<int>(i);
  }
  places = std::move(kept);
  return found;
}

TEST(RegistryOrderCache, AResumedWalkFindsTheTokensAfterAMissTheCallerResolved) {
  struct Case {
    const char* name;
    void (*change)(Registry&);
    std::vector<int> expected;
  };
  const auto remove_run = [](Registry& r) {
    for (const char* name : {"Mint1", "Mint2", "Mint3", "Mint4", "Mint5"}) {
      r.remove(name);
    }
  };
  const std::vector<Case> cases = {
      // The first token after the run is the caller's; the walk picks up after its old place.
      {"a long run of departures", remove_run, {0, -1, 7, 8, 9, 10, 11, 12, 13}},
      {"two long runs",
       [](Registry& r) {
         for (const char* name : {"Mint1", "Mint2", "Mint3", "Mint4", "Mint5", "Mint7", "Mint8", "Mint9", "Mint10",
                                  "Mint11"}) {
           r.remove(name);
         }
       },
       {0, -1, -1, 13}},
      // A resolved token whose old place is behind the walk never moves it back.
      {"moves to the end",
       [](Registry& r) {
         r.move_to_end("Mint9");
         r.move_to_end("Mint2");
       },
       {0, 1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, -1, -1}},
      // Moved back, the walk would find again what it found before the resolved token.
      {"a token listed twice after a resolved one",
       [](Registry& r) {
         r.move_to_end("Mint2");
         r.order.push_back(r.named("Mint3"));
       },
       {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, -1, -1}},
      // An arrival has no old place: the walk stays where it was.
      {"an arrival amid the registry",
       [](Registry& r) { r.order.insert(r.order.begin() + 3, r.named("MintNew")); },
       {0, 1, 2, -1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    Registry registry(14);
    RegistryOrderCache<int> cache;
    std::map<const char*, int> places;
    resuming_pass(cache, places, registry.order);
    c.change(registry);
    EXPECT_EQ(resuming_pass(cache, places, registry.order), c.expected) << c.name;
  }
}

// A pass that moves each found entry on (`carry`) and keeps a miss itself, as the callers do:
// per listed mint the value found (-1: a miss), and each mint's entry ends with its position.
std::vector<int> carrying_pass(RegistryOrderCache<int>& cache, const std::vector<Text>& mints) {
  std::vector<int> found;
  cache.begin_pass(mints.size());
  for (std::size_t i = 0; i < mints.size(); ++i) {
    if (int* last = cache.carry(mints[i])) {
      found.push_back(*last);
      *last = static_cast<int>(i);
    } else {
      found.push_back(-1);
      cache.keep(mints[i], static_cast<int>(i));
    }
  }
  return found;
}

// What a pass left for the next one: each entry's mint (by its block) and value.
std::vector<std::pair<const std::string*, int>> entries(RegistryOrderCache<int>& cache) {
  std::vector<std::pair<const std::string*, int>> out;
  for (const auto& [mint, value] : cache.kept()) {
    out.emplace_back(&mint.str(), value);
  }
  return out;
}

TEST(RegistryOrderCache, CarriedEntriesEqualFreshlyKeptOnesAcrossTheRegistrysChanges) {
  // Two changes in a row, so that a pass also reads a list whose entries were carried.
  struct Case {
    const char* name;
    void (*first)(Registry&);
    void (*second)(Registry&);
  };
  const auto none = +[](Registry&) {};
  const auto depart = +[](Registry& r) { r.remove("Mint2"); };
  const auto move_on = +[](Registry& r) { r.move_to_end("Mint1"); };
  const auto arrive = +[](Registry& r) { r.order.push_back(r.named("MintNew")); };
  const auto run_leaves = +[](Registry& r) {
    for (const char* name : {"Mint3", "Mint4", "Mint5", "Mint6", "Mint7"}) {
      r.remove(name);
    }
  };
  // Equal text in another block is another registration.
  const auto re_register = +[](Registry& r) {
    r.texts.erase("Mint3");
    r.order[3] = r.named("Mint3");
  };
  // A listing that names one block twice: only its first place may take the last entry.
  const auto twice = +[](Registry& r) { r.order.push_back(r.order[4]); };
  const std::vector<Case> cases = {
      {"unchanged", none, none},           {"a departure", depart, none},
      {"a move to the end", move_on, none}, {"an arrival", arrive, move_on},
      {"a long run of departures", run_leaves, arrive}, {"a re-registered mint", re_register, none},
      {"re-registered after a move", move_on, re_register}, {"a block listed twice", twice, none},
      {"listed twice, then once", twice, [](Registry& r) { r.order.pop_back(); }},
  };
  for (const Case& c : cases) {
    Registry registry(10);
    RegistryOrderCache<int> fresh;
    RegistryOrderCache<int> carried;
    for (void (*change)(Registry&) : {none, c.first, c.second, none}) {
      change(registry);
      EXPECT_EQ(carrying_pass(carried, registry.order), pass(fresh, registry.order)) << c.name;
      EXPECT_EQ(entries(carried), entries(fresh)) << c.name;
    }
  }
}

TEST(RegistryOrderCache, APassSeesOnlyThePreviousPassAndClearForgetsIt) {
  Registry registry(3);
  RegistryOrderCache<int> cache;
  pass(cache, registry.order);
  // A pass that lists nothing leaves nothing for the next one.
  pass(cache, {});
  EXPECT_EQ(pass(cache, registry.order), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(pass(cache, registry.order), (std::vector<int>{0, 1, 2}));
  cache.clear();
  EXPECT_EQ(pass(cache, registry.order), (std::vector<int>{-1, -1, -1}));
}

}  // namespace
}  // namespace registry_order_cache_test
