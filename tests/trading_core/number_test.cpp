/*
 * Checks the readers that turn JSON values, text and reals into numbers, mostly by tables that
 * pair an input with its expected result or with the fallback. The global allocation functions are
 * replaced to count the calls on the current thread, which lets one test prove that reading does
 * not touch the heap. The replacement holds for the whole program this is linked into, so the new
 * and delete forms must stay matched as a set.
 */
#include "trading_core/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

// Counts heap allocations on this thread, so the reader's no-allocation promise is checked.
namespace {
thread_local long g_allocations = 0;
}  // namespace

// With optimisation GCC pairs the inlined malloc with the replaced delete and warns about a
// mismatch that cannot happen: both sides of the pair are replaced here together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would be taken for exhausted memory below; asking for one
  // byte keeps a request of size 0 valid.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  // Plain new must throw on failure, as its callers do not test for null; the no-throw form below
  // returns the null instead.
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
// The compiler may call this sized form when it knows the size. The memory comes from malloc
// either way, so the size is not needed.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
// The no-throw forms too: linked into one program with the other suites of the folder, library
// code (stable_sort's temporary buffer) allocates through them and frees through the forms above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace tavrin {
namespace number_test {
namespace {

// No row reads as -7, so a fallback cannot be confused with a real result such as 0.
constexpr double kDefault = -7.0;

struct NumberCase {
  const char* name;
  Json value;
  double expected;  // kDefault means "reads as the default"
};

// Some near neighbours differ on purpose: text too small for a double is zero, while text too
// large is refused; an underscore counts between two digits and nowhere else.
TEST(NumberTest, ReadsEachKindOfValue) {
  const double inf = std::numeric_limits<double>::infinity();
  // For mappings a fixed key order decides, with "value" before "usd" and "amount" before
  // "current". The first key present is final: {"usd": 5, "value": null} gives the default and
  // does not go on to 5.
  const NumberCase cases[] = {
      {"integer", Json(42), 42.0},
      {"unsigned", Json(18446744073709551615ULL), 18446744073709551615.0},
      {"real", Json(2.5), 2.5},
      {"true reads as one", Json(true), 1.0},
      {"false reads as zero", Json(false), 0.0},
      {"exponent text", Json("1e3"), 1000.0},
      {"blanks and sign", Json("  -2.5\t\n"), -2.5},
      {"plus sign", Json("+.5"), 0.5},
      {"trailing point", Json("7."), 7.0},
      {"underscores between digits", Json("1_000.000_1"), 1000.0001},
      {"underscore in exponent", Json("1e1_0"), 1e10},
      {"underflow is zero", Json("1e-400"), 0.0},
      {"nan text", Json("nan"), kDefault},
      {"inf text", Json("inf"), kDefault},
      {"infinity text", Json("-Infinity"), kDefault},
      {"overflow", Json("1e400"), kDefault},
      {"double underscore", Json("1__0"), kDefault},
      {"leading underscore", Json("_1"), kDefault},
      {"trailing underscore", Json("1_"), kDefault},
      {"underscore by point", Json("1_.5"), kDefault},
      {"hex", Json("0x10"), kDefault},
      {"empty text", Json(""), kDefault},
      {"blank text", Json("   "), kDefault},
      {"lone point", Json("."), kDefault},
      {"dangling exponent", Json("1e"), kDefault},
      {"inner blank", Json("1 000"), kDefault},
      {"words", Json("12 USD"), kDefault},
      {"non-finite real", Json(inf), kDefault},
      {"null", Json(nullptr), kDefault},
      {"list", Json::array({1}), kDefault},
      {"price mapping with text", Json{{"price", "2.5"}}, 2.5},
      {"nested mapping", Json{{"value", Json{{"usd", 3}}}}, 3.0},
      {"first present key decides", Json{{"usd", 5}, {"value", nullptr}}, kDefault},
      {"key order is fixed, not mapping order", Json{{"current", 9}, {"amount", 4}}, 4.0},
      {"mapping without amount keys", Json{{"sol", 1}, {"mint", "x"}}, kDefault},
      {"empty mapping", Json::object(), kDefault},
  };
  for (const auto& c : cases) {
    // c.name goes into the message because the failing line is the same for the whole table.
    EXPECT_DOUBLE_EQ(number(c.value, kDefault), c.expected) << c.name;
  }
}

TEST(NumberTest, ReadingDoesNotAllocate) {
  // The inputs are built before the counter is read, since making JSON text, mappings and lists
  // allocates by itself.
  const Json inputs[] = {Json(1.5),          Json(7),           Json(false), Json(" -1_000.5e-3 "),
                         Json("garbage"),    Json("1e-400"),    Json(nullptr),
                         Json{{"source", "x"}, {"current", "2"}}, Json::array({1})};
  const long before = g_allocations;
  double total = 0.0;
  for (const auto& input : inputs) {
    total += number(input);
    total += maybe_number(input).value_or(0.0);
    total += number_at(input, "current");
  }
  EXPECT_EQ(g_allocations - before, 0);
  // Using the sum keeps the calls from being optimised away, and a sum other than zero shows that
  // values were really read: here it comes to about 21.
  EXPECT_NE(total, 0.0);
}

TEST(NumberTest, LongTextStillReads) {
  // 5 stands in the 401st decimal place and the exponent moves it back by 401, so the value is 5.
  // Cutting the text at some fixed length would lose the digit or the exponent and give a wrong
  // number.
  std::string digits = "0." + std::string(400, '0') + "5e401";
  EXPECT_DOUBLE_EQ(number(Json(digits)), 5.0);
  // The stray letter comes after 300 digits, which alone would be a finite number, so the end of a
  // long text has to be checked too.
  EXPECT_DOUBLE_EQ(number(Json(std::string(300, '1') + "x"), kDefault), kDefault);
}

TEST(NumberTest, DefaultIsZeroAndMissingValuesFallBack) {
  EXPECT_EQ(number(Json("abc")), 0.0);
  // The cast picks the pointer overload, where null stands for a value that is not there.
  EXPECT_EQ(number(static_cast<const Json*>(nullptr), 3.0), 3.0);
  const Json row = {{"amount_usd", "25"}, {"stop", nullptr}};
  EXPECT_EQ(number_at(row, "amount_usd"), 25.0);
  EXPECT_EQ(number_at(row, "missing", 1.5), 1.5);
  // Asking a text for a key gives the fallback and does not throw.
  EXPECT_EQ(number_at(Json("not a mapping"), "amount_usd", 1.5), 1.5);
}

// A recorded fee of 0 is a fact and must stay distinct from a fee that is absent or unreadable,
// which number() would also report as 0.
TEST(NumberTest, AbsentDefaultTellsMissingFromZero) {
  EXPECT_EQ(maybe_number(Json(0)), 0.0);
  EXPECT_FALSE(maybe_number(Json("nan")).has_value());
  EXPECT_FALSE(maybe_number(static_cast<const Json*>(nullptr)).has_value());
  const Json row = {{"fee_sol", 0}, {"bad", "x"}};
  EXPECT_EQ(maybe_number_at(row, "fee_sol"), 0.0);
  EXPECT_FALSE(maybe_number_at(row, "bad").has_value());
  EXPECT_FALSE(maybe_number_at(row, "missing").has_value());
}

// A reader that called itself for each level would need 200,000 stack frames here.
TEST(NumberTest, DeepNestingDoesNotExhaustTheStack) {
  Json deep = 4.0;
  for (int i = 0; i < 200000; ++i) {
    Json outer = Json::object();
    // Moving hands over the inner value; copying would duplicate the whole chain built so far on
    // every turn.
    outer["value"] = std::move(deep);
    deep = std::move(outer);
  }
  EXPECT_EQ(number(deep), 4.0);
}

struct IntegerCase {
  const char* text;
  // Absent means the text is refused.
  std::optional<long long> expected;
};

// Stricter than number(): "1e3" and "12.5" are refused here. The lowest value is the delicate one,
// as its magnitude, 9223372036854775808, does not fit a positive long long, so negating after
// parsing would fail.
TEST(ParseIntegerTest, AcceptsOnlyWholeDecimalNumbers) {
  const IntegerCase cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"-3", -3},
      {"+4", 4},
      {"1_000", 1000},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"1__0", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_integer(c.text), c.expected) << '"' << c.text << '"';
  }
}

// Every real that becomes an integer goes through this one check: outside the range of int64_t
// the plain cast is undefined, so such values must come back absent.
TEST(NumberTest, RealsBecomeIntegersOnlyInsideTheRangeOfInt64) {
  // Exactly representable as a double, whereas the largest int64_t, one less, is not and rounds up
  // to this value. The upper bound must therefore be tested as "below two to the 63"; the lower
  // bound itself is allowed.
  constexpr double kTwo63 = 9223372036854775808.0;
  struct Case {
    const char* label;
    double value;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"whole", 1'700'000'000'123.0, 1'700'000'000'123},
      {"fraction truncates toward zero", 1.9, 1},
      {"negative fraction truncates toward zero", -1.9, -1},
      {"lowest value", -kTwo63, std::numeric_limits<int64_t>::min()},
      {"two to the 63", kTwo63, std::nullopt},
      {"just below minus two to the 63", -kTwo63 * (1 + 1e-15), std::nullopt},
      {"a stamp of 1e300", 1e300, std::nullopt},
      {"minus 1e300", -1e300, std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
      {"minus infinity", -std::numeric_limits<double>::infinity(), std::nullopt},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_int64(c.value), c.expected) << c.label;
    // The overload with a fallback must refuse the same values; -7 is no row's expected result, so
    // it can come just from the fallback.
    EXPECT_EQ(to_int64(c.value, -7), c.expected.value_or(-7)) << c.label;
  }
}

}  // namespace
}  // namespace number_test
}  // namespace tavrin
