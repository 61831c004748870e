#include "market_data/json_compaction.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Walks two trees of the same shape and reports the first place where a list, an object or
// a text holds more room in `trimmed` than in `copy`.
std::string room_difference(const Json& trimmed, const Json& copy, const std::string& at) {
  if (trimmed.type() != copy.type()) {
    return at + ": types differ";
  }
  if (trimmed.is_object()) {
    const auto& a = trimmed.get_ref<const Json::object_t&>();
    const auto& b = copy.get_ref<const Json::object_t&>();
    if (a.capacity() != b.capacity()) {
      return at + ": object room " + std::to_string(a.capacity()) + " vs " + std::to_string(b.capacity());
    }
    for (auto ma = a.begin(), mb = b.begin(); ma != a.end() && mb != b.end(); ++ma, ++mb) {
      if (ma->first.capacity() != mb->first.capacity()) {
        return at + "." + ma->first + ": name room";
      }
      if (auto d = room_difference(ma->second, mb->second, at + "." + ma->first); !d.empty()) {
        return d;
      }
    }
  } else if (trimmed.is_array()) {
    const auto& a = trimmed.get_ref<const Json::array_t&>();
    const auto& b = copy.get_ref<const Json::array_t&>();
    if (a.capacity() != b.capacity()) {
      return at + ": list room " + std::to_string(a.capacity()) + " vs " + std::to_string(b.capacity());
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto d = room_difference(a[i], b[i], at + "[" + std::to_string(i) + "]"); !d.empty()) {
        return d;
      }
    }
  } else if (trimmed.is_string()) {
    if (trimmed.get_ref<const std::string&>().capacity() != copy.get_ref<const std::string&>().capacity()) {
      return at + ": text room";
    }
  }
  return "";
}

// A tree grown as the gate grows a setup: members added one by one, lists pushed item by
// item, texts appended to, at several depths.
Json grown_tree() {
  Json tree = Json::object();
  for (int i = 0; i < 5; ++i) {
    tree["member_" + std::to_string(i)] = i;
  }
  std::string reason = "Waiting";
  for (int i = 0; i < 6; ++i) {
    reason += " for the breakout close";
  }
  tree["reason"] = reason;
  Json checks = Json::array();
  for (int i = 0; i < 9; ++i) {
    Json check = Json::object();
    check["name"] = "check number " + std::to_string(i) + " with a longer name";
    check["passed"] = i % 2 == 0;
    check["values"] = Json::array();
    for (int v = 0; v < i; ++v) {
      check["values"].push_back(v * 0.5);
    }
    checks.push_back(std::move(check));
  }
  tree["checks"] = std::move(checks);
  tree["watcher"] = Json{{"state", "FORMING"}, {"plan", nullptr}};
  tree["empty"] = Json::object();
  return tree;
}

TEST(JsonCompaction, TrimmedTreeEqualsItsCopyInContentAndRoom) {
  Json built = grown_tree();
  const Json copy = built;
  ASSERT_NE(room_difference(built, copy, "built"), "") << "the fixture should hold spare room as built";
  compact_json(built);
  EXPECT_EQ(built, copy);
  EXPECT_EQ(built.dump(), copy.dump()) << "members keep their order";
  EXPECT_EQ(room_difference(built, copy, "trimmed"), "");
}

}  // namespace
}  // namespace tavrin
