#include "trading_core/shared_text.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trading_core/packed_json.h"
#include "trading_core/token_record.h"

namespace tavrin {
namespace shared_text_test {
namespace {

// OptText must answer every comparison exactly as the std::optional<std::string> it replaces.
TEST(SharedText, OptTextComparesLikeAnOptionalString) {
  const std::vector<std::optional<std::string>> values{std::nullopt, std::string(), std::string("validated"),
                                                       std::string("conflict"),
                                                       std::string(40, 'x')};  // beyond the small-string buffer
  for (const auto& left : values) {
    const OptText text = left;
    EXPECT_EQ(text.has_value(), left.has_value());
    EXPECT_EQ(text == std::nullopt, left == std::nullopt);
    EXPECT_EQ(text.value_or("fallback"), left.value_or("fallback"));
    EXPECT_EQ(text.to_optional(), left);
    for (const auto& right : values) {
      EXPECT_EQ(text == OptText(right), left == right) << text << " vs " << OptText(right);
      EXPECT_EQ(text == right, left == right);
      if (right) {
        EXPECT_EQ(text == *right, left == *right);
        EXPECT_EQ(text == std::string_view(*right), left == *right);
        EXPECT_EQ(text == right->c_str(), left == *right);
        EXPECT_EQ(text != right->c_str(), left != *right);
      }
    }
  }
  EXPECT_THROW(static_cast<void>(OptText().value()), std::bad_optional_access);
}

TEST(SharedText, TextComparesAndOrdersLikeAString) {
  const std::vector<std::string> values{"", "Mint1", "Mint2", std::string(44, 'M')};
  for (const auto& left : values) {
    const Text text = left;
    EXPECT_EQ(text.empty(), left.empty());
    EXPECT_EQ(text.str(), left);
    for (const auto& right : values) {
      EXPECT_EQ(text == Text(right), left == right);
      EXPECT_EQ(text == right, left == right);
      EXPECT_EQ(text < Text(right), left < right);
      EXPECT_EQ(text < right.c_str(), left < right);
      EXPECT_EQ(std::hash<Text>{}(text) == std::hash<std::string>{}(right), left == right);
    }
  }
}

// A copy shares the characters but never sees a later assignment to the original.
TEST(SharedText, CopiesKeepTheirValueWhenTheOriginalChanges) {
  OptText original = std::string(40, 'a');
  const OptText copy = original;
  const std::string* before = &*copy;
  original = "changed";
  EXPECT_EQ(copy, std::string(40, 'a'));
  EXPECT_EQ(&*copy, before);
  original.emplace(3, 'z');
  EXPECT_EQ(original, "zzz");
  original.reset();
  EXPECT_FALSE(original.has_value());
  EXPECT_EQ(copy, std::string(40, 'a'));

  Text mint = std::string(44, 'M');
  const Text mint_copy = mint;
  mint = "Other";
  EXPECT_EQ(mint_copy, std::string(44, 'M'));

  WindowValues volume;
  volume.set("m5", 1.0);
  const WindowValues volume_copy = volume;
  volume.set("m5", 2.0);
  volume.set("h1", 3.0);
  EXPECT_EQ(volume_copy.get("m5"), 1.0);
  EXPECT_FALSE(volume_copy.get("h1"));
  EXPECT_EQ(volume.get("m5"), 2.0);
  EXPECT_EQ(volume.entries.size(), 2u);

  // A record's untyped fields are shared by its copies: setting one on the original leaves
  // every copy, and the JSON a copy hands out, as it was.
  TokenRecord record;
  record.set_extra("setup_watch", Json{{"state", "FORMING"}});
  const TokenRecord record_copy = record;
  const Json* row = record_copy.extra("setup_watch");
  ASSERT_NE(row, nullptr);
  record.set_extra("setup_watch", Json{{"state", "INVALIDATED"}});
  record.set_extra("note", "added");
  EXPECT_EQ((*row)["state"], "FORMING");
  EXPECT_EQ(*record_copy.extra("setup_watch"), (Json{{"state", "FORMING"}}));
  EXPECT_EQ(record_copy.extra("note"), nullptr);
  EXPECT_EQ(to_json(record_copy)["setup_watch"]["state"], "FORMING");
  EXPECT_EQ(to_json(record)["setup_watch"]["state"], "INVALIDATED");
  // Several at once: all or none, and the copies keep their rows either way.
  const TokenRecord before_pair = record;
  EXPECT_THROW(record.set_extras({{"entry_flow", 1}, {"price", 2}}), ValueError);
  EXPECT_EQ(record.extras, before_pair.extras);
  record.set_extras({{"entry_flow", 1}, {"note", "replaced"}});
  EXPECT_EQ(*record.extra("entry_flow"), 1);
  EXPECT_EQ(*record.extra("note"), "replaced");
  EXPECT_EQ(*record.extra("setup_watch"), (Json{{"state", "INVALIDATED"}}));
  EXPECT_EQ(*before_pair.extra("note"), "added");
  EXPECT_EQ(before_pair.extra("entry_flow"), nullptr);
  record.clear_extras();
  EXPECT_EQ(record.extra("note"), nullptr);
  EXPECT_NE(record_copy.extra("setup_watch"), nullptr);
}

// The dashboard writes records as text without building their JSON: the text must be the
// dumped JSON, byte for byte, in both forms.
TEST(SharedText, RecordTextIsItsJsonDumped) {
  TokenRecord empty;
  TokenRecord full = token_from_json(Json{{"mint", "MintA"},
                                          {"symbol", "A\u00e9"},
                                          {"price", 0.000123456789},
                                          {"price_updated_at", 1'700'000'000'000},
                                          {"discovery_eligible", true},
                                          {"primary_setup", {{"triggered", true}, {"score", 71.5}, {"name", "x"}}},
                                          {"_quality_cache_at", 5},
                                          {"note", {{"nested", {1, 2, nullptr}}}},
                                          {"_internal_note", "hidden"}});
  // A leftover raw value under a typed key: the typed value wins while it is set.
  TokenRecord twin = full;
  twin.set_extra("zz", "last");
  Json raw = *twin.extras;
  raw["price"] = "not a number";
  twin.extras = share_json(raw);
  TokenRecord only_raw = twin;
  only_raw.price.reset();
  TokenRecord bad_text = full;
  bad_text.name = std::string("bad \xff byte");
  for (const TokenRecord* record : {&empty, &full, &twin, &only_raw, &bad_text}) {
    for (const TokenJson form : {TokenJson::Full, TokenJson::Public}) {
      std::string text = "prefix";
      append_json_text(text, *record, form);
      EXPECT_EQ(text, "prefix" + to_json(*record, form).dump(-1, ' ', false, Json::error_handler_t::replace));
      // One member read alone is that member of the JSON form, and a key the form lacks
      // (absent, internal in the public form) reads as none.
      const Json whole = to_json(*record, form);
      for (const char* key : {"mint", "symbol", "name", "price", "price_updated_at", "discovery_eligible",
                              "primary_setup", "_quality_cache_at", "note", "_internal_note", "zz", "fdv"}) {
        Json scratch;
        const Json* alone = json_member(*record, key, scratch, form);
        const auto found = whole.find(key);
        if (found == whole.end()) {
          EXPECT_EQ(alone, nullptr) << key;
        } else {
          ASSERT_NE(alone, nullptr) << key;
          EXPECT_EQ(*alone, *found) << key;
        }
      }
    }
  }
  std::string text;
  append_json_text(text, only_raw, TokenJson::Public);
  EXPECT_NE(text.find("\"price\":\"not a number\""), std::string::npos);
  EXPECT_EQ(text.find("_internal_note"), std::string::npos);
}

// A value kept packed among the untyped fields shows, in every JSON form of the record, exactly
// as the plain value would: the same members in the same order, numbers of every kind, texts.
TEST(SharedText, PackedUntypedValueWritesAsThePlainValue) {
  const Json row = Json::parse(R"({"mint":"MintA","state":"PREPARED","checked_at":1797520742013,"neg":-42,
      "big":18446744073709551615,"score":0.7692307692307693,"tiny":1e-300,"half":0.5,"zero":0,"minus_zero":-0.0,
      "flag":false,"none":null,"text":"age 0\u20135000ms \u00e9","z_first":{"b":1,"a":[1,"two",null,{}]},
      "empty_list":[],"empty_map":{},"plan":null})");
  Json bad_text = row;
  bad_text["reason"] = std::string("bad \xff byte");
  struct Case {
    const char* name;
    Json value;
    bool packs;  // a text that is not valid UTF-8 keeps the value as it is
  };
  const Case cases[] = {{"row", row, true},          {"null", Json(nullptr), true},     {"number", Json(3), true},
                        {"text", Json("text"), true}, {"empty list", Json::array(), true}, {"empty map", Json::object(), true},
                        {"invalid UTF-8", bad_text, false}};
  TokenRecord base = token_from_json(Json{{"mint", "MintA"}, {"price", 0.5}, {"note", "before"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& value = c.value;
    TokenRecord plain = base;
    plain.set_extras({{"setup_watch", value}, {"_internal_row", value}, {"after", 1}});
    TokenRecord packed = base;
    packed.set_extras({{"setup_watch", pack_json(value)}, {"_internal_row", pack_json(value)}, {"after", 1}});
    ASSERT_EQ(packed.extra("setup_watch")->is_binary(), c.packs);
    for (const TokenJson form : {TokenJson::Full, TokenJson::Public}) {
      const Json expected = to_json(plain, form);
      const std::string expected_text = expected.dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_EQ(to_json(packed, form), expected);
      EXPECT_EQ(to_json(packed, form).dump(-1, ' ', false, Json::error_handler_t::replace), expected_text);
      std::string text;
      append_json_text(text, packed, form);
      EXPECT_EQ(text, expected_text);
      for (const char* key : {"setup_watch", "_internal_row", "after", "note"}) {
        Json plain_scratch;
        Json packed_scratch;
        const Json* want = json_member(plain, key, plain_scratch, form);
        const Json* got = json_member(packed, key, packed_scratch, form);
        ASSERT_EQ(got == nullptr, want == nullptr) << key;
        if (want != nullptr) {
          EXPECT_EQ(*got, *want) << key;
        }
      }
    }
    Json scratch;
    EXPECT_EQ(unpacked_json(*packed.extra("setup_watch"), scratch), value);
    EXPECT_EQ(&unpacked_json(*plain.extra("setup_watch"), scratch), plain.extra("setup_watch")) << "plain values are read in place";
  }
}

// Records are copied out of the market lock by many threads at once while the owner keeps
// replacing its fields; the shared counts must stay exact (the sanitizer builds check the races).
TEST(SharedText, ConcurrentCopiesOfOneRecordStayIntact) {
  TokenRecord record;
  record.mint = std::string(44, 'M');
  record.status = std::string(50, 's');
  record.volume = WindowValues{};
  record.volume->set("m5", 1.0);
  const TokenRecord shared = record;

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        const TokenRecord copy = shared;
        ASSERT_EQ(copy.mint, std::string(44, 'M'));
        ASSERT_EQ(copy.status, std::string(50, 's'));
        ASSERT_EQ(copy.volume->get("m5"), 1.0);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    record.status = "Scout: review " + std::to_string(i);
    record.volume->set("m5", static_cast<double>(i));
    record = shared;
  }
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(to_json(record), to_json(shared));
}

}  // namespace
}  // namespace shared_text_test
}  // namespace tavrin
