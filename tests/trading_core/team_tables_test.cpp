/*
 * Tests the lookup tables for team roles and strategies, the JSON form of a finding, and the
 * conversion of JSON values to finite doubles. The two `Finite` tests belong together: one lists
 * inputs that must convert, the other lists inputs that must throw, with the error kind for each.
 */
#include "trading_core/team_tables.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/errors.h"

namespace tavrin {
namespace team_tables_test {
namespace {

TEST(TeamTables, RolesAndAuthorityShareOneOrder) {
  // Fatal on purpose: the loop below indexes both tables with one counter, so unequal sizes could
  // read past the end.
  ASSERT_EQ(ROLES.size(), AUTHORITY.size());
  for (size_t i = 0; i < ROLES.size(); ++i) {
    EXPECT_EQ(ROLES[i], AUTHORITY[i].first);
    EXPECT_EQ(authority_of(ROLES[i]), AUTHORITY[i].second);
  }
  // An unknown role gives false or an empty optional, not an exception.
  EXPECT_FALSE(is_role("head"));
  EXPECT_FALSE(authority_of("head").has_value());
  const Json served = authority_json();
  ASSERT_EQ(served.size(), ROLES.size());
  size_t i = 0;
  // Walks the object in its own key order, so it must keep insertion order; a key-sorted object
  // could fail here.
  for (const auto& [role, text] : served.items()) {
    EXPECT_EQ(role, ROLES[i]);
    EXPECT_EQ(text, std::string(AUTHORITY[i].second));
    ++i;
  }
  // Strategies match by identifier, not by display text.
  EXPECT_TRUE(is_strategy("trend_wave"));
  EXPECT_FALSE(is_strategy("Trend Wave"));
}

TEST(TeamTables, FindingSerialisesItsFieldsInOrder) {
  Finding f{"flow", false, "Thin demand; concentrated buyers", Json{{"buyers", 2}}};
  // Comparing the dumped text checks field order as well as values, which comparing parsed objects
  // might miss.
  EXPECT_EQ(f.to_json().dump(),
            R"({"role":"flow","passed":false,"reason":"Thin demand; concentrated buyers","evidence":{"buyers":2}})");
}

TEST(Finite, AcceptsNumbersAndDecimalText) {
  struct Case {
    Json input;
    double expected;
  };
  // Surrounding whitespace, a leading plus and a bare leading or trailing point are all accepted.
  // The long integer is the largest unsigned 64-bit value, which a double can hold only after
  // rounding.
  const Case cases[] = {
      {Json(3), 3.0},           {Json(-2.5), -2.5},       {Json(18446744073709551615ULL), 1.8446744073709552e19},
      {Json("1.25"), 1.25},     {Json("  -4 \n"), -4.0},  {Json("1e3"), 1000.0},
      {Json(".5"), 0.5},        {Json("+7."), 7.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(finite(c.input), c.expected) << c.input.dump();
  }
}

TEST(Finite, RefusesEveryNonObservation) {
  struct Case {
    Json input;
    ErrorKind kind;
    std::string message;  // empty: any message of that kind
  };
  // Text that parses to NaN or infinity is a Value error, and so is text that doesn't parse.
  // `1e999` is well formed but overflows a double, so it gets the nonfinite message. Null, objects
  // and arrays give a Type error instead.
  const Case cases[] = {
      {Json(true), ErrorKind::Value, "Boolean is not a numeric observation"},
      {Json(false), ErrorKind::Value, "Boolean is not a numeric observation"},
      {Json(std::nan("")), ErrorKind::Value, "Nonfinite numeric observation"},
      {Json(HUGE_VAL), ErrorKind::Value, "Nonfinite numeric observation"},
      {Json("nan"), ErrorKind::Value, "Nonfinite numeric observation"},
      {Json("-Infinity"), ErrorKind::Value, "Nonfinite numeric observation"},
      {Json("1e999"), ErrorKind::Value, "Nonfinite numeric observation"},
      {Json(""), ErrorKind::Value, ""},
      {Json("abc"), ErrorKind::Value, ""},
      {Json("0x10"), ErrorKind::Value, ""},
      {Json("1.2.3"), ErrorKind::Value, ""},
      {Json("1e"), ErrorKind::Value, ""},
      {Json(nullptr), ErrorKind::Type, ""},
      {Json::object(), ErrorKind::Type, ""},
      {Json::array({1}), ErrorKind::Type, ""},
  };
  for (const auto& c : cases) {
    try {
      finite(c.input);
      // Reached when nothing was thrown. The failure is nonfatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted " << c.input.dump();
    } catch (const TavrinError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.input.dump();
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.input.dump();
      }
    }
  }
}

}  // namespace
}  // namespace team_tables_test
}  // namespace tavrin
