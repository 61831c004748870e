/*
 * Checks the JSON text layer in both directions: the exact bytes written for a value, the value
 * read from a text, and which texts are refused. Fixed tables cover number forms, escapes,
 * repeated keys and malformed input, and a seeded generator checks that written text reads back
 * and writes again unchanged. Text from outside goes through parse_outside_json, which adds a
 * member limit and refuses the non-finite tokens that parse_state_json takes. The row-by-row and
 * skimming readers are compared with that whole read, so it serves as their reference. Each test
 * builds its own input and shares no state with the others.
 */
#include "platform/state_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/json_rows.h"

namespace tavrin {
namespace state_json_test {
namespace {

TEST(StateJson, RealsUseShortestFormWithPointOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole value keeps ".0" so that it reads back as a real and not as an integer; an exponent
  // does the same job without a point. Positional form holds up to 1e15 and down to 0.0001, while
  // 1e16 and 0.00001 switch to an exponent of at least two digits, as in "1e-05". The sign of
  // negative zero is kept.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.234e-7, "1.234e-07"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_real(c.value), c.text);
    // The writer must agree with format_real when the real is the whole document, non-finite
    // values included, since they are allowed by default.
    EXPECT_EQ(dump_state_json(Json(c.value)), c.text);
  }
}

TEST(StateJson, WritesCompactAsciiText) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {Json::parse(R"({"b":1,"a":[true,false,null],"c":{}})"), R"({"b":1,"a":[true,false,null],"c":{}})"},
      {Json(int64_t{-9007199254740993}), "-9007199254740993"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json("quote \" and \\ slash /"), R"("quote \" and \\ slash /")"},
      {Json("\n\r\t\b\f\x01\x1f\x7f"), R"("\n\r\t\b\f\u0001\u001f\u007f")"},
      {Json("caf\xc3\xa9 \xe2\x82\xac"), R"("caf\u00e9 \u20ac")"},
      {Json("\xf0\x9f\x9a\x80 moon"), R"("\ud83d\ude80 moon")"},
      {Json("bad \xff byte"), R"("bad \ufffd byte")"},
      {Json("cut \xe2\x82"), R"("cut \ufffd\ufffd")"},
      {Json::array(), "[]"},
      {Json{{"k\xc3\xa9y", 2.0}}, R"({"k\u00e9y":2.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_state_json(c.value), c.text) << c.text;
  }
}

TEST(StateJson, StrictModeRefusesNonFiniteReals) {
  // The bad real sits inside an object, so the refusal has to reach nested values and not just a
  // bare number.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(dump_state_json(Json{{"price", bad}}, {.allow_nan = false}), ValueError);
  }
  EXPECT_EQ(dump_state_json(Json{{"price", 1.5}}, {.allow_nan = false}), R"({"price":1.5})");
}

TEST(StateJson, ReadsNonFiniteTokensAndKeepsNumberKinds) {
  // Number kinds follow the spelling: 1 is an integer, while 1.0 and 1e2 are reals although both
  // are whole. "u" is the largest unsigned 64-bit value and stays exact; "big" has 24 digits, fits
  // no 64-bit integer and falls back to a real. The spaces around the object must be skipped.
  const Json v = parse_state_json(R"( {"a":NaN,"b":Infinity,"c":-Infinity,"i":1,"f":1.0,"e":1e2,"u":18446744073709551615,"big":123456789012345678901234} )");
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"].get<double>(), HUGE_VAL);
  EXPECT_EQ(v["c"].get<double>(), -HUGE_VAL);
  EXPECT_TRUE(v["i"].is_number_integer());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["u"].get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v["big"].is_number_float());
  // A number too large for a double reads as infinity and is not refused, even though its spelling
  // is an ordinary number.
  EXPECT_EQ(parse_state_json("1e999").get<double>(), HUGE_VAL);
  // Underflow gives zero. The comparison also holds for -0.0, so the sign of the result is not
  // checked here.
  EXPECT_EQ(parse_state_json("-1e-999").get<double>(), 0.0);
}

TEST(StateJson, ReadsEscapesBackToUtf8) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("caf\u00e9")", "caf\xc3\xa9"},
      {R"("\ud83d\ude80")", "\xf0\x9f\x9a\x80"},
      {R"("\uD83D\uDE80")", "\xf0\x9f\x9a\x80"},
      {R"("lone \ud800 x")", "lone \xef\xbf\xbd x"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"raw \xc3\xa9\"", "raw \xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_state_json(c.text).get<std::string>(), c.value) << c.text;
  }
}

TEST(StateJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  // The second "a" overwrites the value in the slot of the first, so the written text still starts
  // with "a".
  EXPECT_EQ(dump_state_json(parse_state_json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

// A wide object keeps its members in the order written, a repeated key its first place and
// last value, at every width (the small and the indexed lookups of repeats alike).
TEST(StateJson, WideObjectsKeepOrderAndRepeats) {
  // Three is the smallest width at which the first, middle and last keys differ (k0, k1, k2). The
  // widths 15, 16 and 17 step across a boundary one member at a time, and 80000 is a width that
  // parse_outside_json refuses but parse_state_json must read.
  for (const int width : {3, 15, 16, 17, 100, 80000}) {
    SCOPED_TRACE(width);
    std::string text = "{";
    for (int i = 0; i < width; ++i) {
      text += (i > 0 ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    // Repeats of the first, a middle and the last key.
    text += ",\"k0\":-1,\"k" + std::to_string(width / 2) + "\":-2,\"k" + std::to_string(width - 1) + "\":-3}";
    const Json value = parse_state_json(text);
    // Three repeats were appended, yet the size stays at width: a repeat adds no member.
    ASSERT_EQ(value.size(), static_cast<size_t>(width));
    int i = 0;
    for (const auto& [key, item] : value.items()) {
      ASSERT_EQ(key, "k" + std::to_string(i));
      // For width 16 this expects -1 at k0, -2 at k8, -3 at k15 and the index itself elsewhere.
      const int64_t expected = i == 0 ? -1 : i == width - 1 ? -3 : i == width / 2 ? -2 : i;
      ASSERT_EQ(item.get<int64_t>(), expected) << key;
      ++i;
    }
  }
}

TEST(StateJson, OutsideTextHasAMemberLimitAndNoNonFiniteTokens) {
  // Builds {"list":[{"0":0,"1":0,...}]} with the given number of distinct names. The wide object
  // lies two levels down, so the limit is seen to apply to inner objects and not only to the
  // outermost one.
  auto object_of = [](int width) {
    std::string text = "{\"list\":[{";
    for (int i = 0; i < width; ++i) {
      text += (i > 0 ? "," : "") + std::string("\"") + std::to_string(i) + "\":0";
    }
    return text + "}]}";
  };
  // The limit is inclusive: an object with exactly OUTSIDE_JSON_MAX_MEMBERS members is still read
  // in full.
  EXPECT_EQ(parse_outside_json(object_of(static_cast<int>(OUTSIDE_JSON_MAX_MEMBERS)))["list"][0].size(),
            OUTSIDE_JSON_MAX_MEMBERS);
  try {
    parse_outside_json(object_of(80000));
    // ADD_FAILURE records the failure without throwing, so the catch below handles nothing but a
    // refusal by the reader.
    ADD_FAILURE() << "an object past the member limit was read";
  } catch (const JsonReadError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::JsonDecode);
    EXPECT_NE(std::string(error.what()).find("Too many members"), std::string::npos) << error.what();
  }
  // Repeats of one key are one member: they never count against the limit.
  std::string repeats = "{";
  for (size_t i = 0; i < OUTSIDE_JSON_MAX_MEMBERS * 2; ++i) {
    repeats += (i > 0 ? "," : "") + std::string("\"same\":1");
  }
  EXPECT_EQ(parse_outside_json(repeats + "}").size(), 1u);
  // Our own files keep no limit.
  EXPECT_EQ(parse_state_json(object_of(80000))["list"][0].size(), 80000u);
  // Each token is tried at a different place, bare, in a list and in an object, and the same text
  // must pass the reader for our own files.
  for (const char* text : {"NaN", "[Infinity]", "{\"a\":-Infinity}"}) {
    EXPECT_THROW(parse_outside_json(text), JsonReadError) << text;
    EXPECT_NO_THROW(parse_state_json(text)) << text;
  }
  JsonReadLimits shallow;
  // Depth counts containers: [[1]] has two and is read, [[[1]]] has three and is refused. The
  // number inside adds no level.
  shallow.max_depth = 2;
  EXPECT_NO_THROW(parse_json("[[1]]", shallow));
  EXPECT_THROW(parse_json("[[[1]]]", shallow), JsonReadError);
}

TEST(StateJson, OutsideListRowsAreReadOneByOneAsTheWholeReadWouldReadThem) {
  struct Case {
    const char* text;
    bool list;
  };
  // A row is an element of the outermost list only, so [[[1]]] yields the single row [[1]]. A text
  // that is valid JSON but no list returns false without calling the callback, even an object with
  // a list inside it.
  const Case cases[] = {
      {"[]", true},
      {" [ {\"a\":1,\"b\":[true,null]} , \"x\", 2.5 ,[] ] ", true},
      {"[[[1]]]", true},
      {"{\"data\":[1,2]}", false},
      {"\"text\"", false},
      {"  7 ", false},
  };
  for (const Case& c : cases) {
    std::vector<Json> rows;
    EXPECT_EQ(read_outside_json_rows(c.text, [&](Json row) { rows.push_back(std::move(row)); }), c.list) << c.text;
    if (c.list) {
      // Joining the rows back into one array must give what the whole read gives, in the same
      // order and with nothing dropped.
      EXPECT_EQ(Json(rows), parse_outside_json(c.text)) << c.text;
    } else {
      EXPECT_TRUE(rows.empty()) << c.text;
    }
  }
  // A list that goes wrong part way raises after the rows before the fault; the limits of
  // outside input hold inside every row.
  for (const char* text : {"[1,2,", "[1,2 3]", "[1,2]x", "[1,NaN]", "[1,{\"a\":1,}]"}) {
    std::vector<Json> rows;
    EXPECT_THROW(read_outside_json_rows(text, [&](Json row) { rows.push_back(std::move(row)); }), JsonReadError)
        << text;
    // Two is the most elements that any of these texts completes before its fault. For "[1,2]x"
    // both are complete, since the stray byte comes only after the list has closed.
    EXPECT_LE(rows.size(), 2u) << text;
  }
  std::string wide = "[{";
  // The bound is inclusive, so this makes one member more than the limit allows.
  for (std::size_t i = 0; i <= OUTSIDE_JSON_MAX_MEMBERS; ++i) {
    wide += (i > 0 ? "," : "") + std::string("\"") + std::to_string(i) + "\":0";
  }
  EXPECT_THROW(read_outside_json_rows(wide + "}]", [](Json) {}), JsonReadError);
}

// The skimming readers against the whole read: the same texts refused with the same message,
// and of an accepted text the same elements, members and member texts.
TEST(StateJson, SkimmedReadsAgreeWithTheWholeRead) {
  std::string wide_row = "[{";
  std::string repeated_row = "[{";
  // Both rows hold one member more than the limit as written. In wide_row the names all differ; in
  // repeated_row they alternate between "a" and "b", so that it counts as two members.
  for (std::size_t i = 0; i <= OUTSIDE_JSON_MAX_MEMBERS; ++i) {
    wide_row += (i > 0 ? "," : "") + std::string("\"") + std::to_string(i) + "\":0";
    repeated_row += (i > 0 ? "," : "") + std::string(i % 2 == 0 ? "\"a\":" : "\"b\":") + std::to_string(i);
  }
  wide_row += "}]";
  repeated_row += "}]";
  // nested(2) gives "[[]]": as many closing brackets as opening ones, with nothing inside.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // No outcome is listed with a text, because the whole read supplies it at run time; a new text
  // can simply be added. The nested ones come to 511, 512 or 513 levels once the surrounding list
  // and objects are counted: "[" + nested(510) + "]" is 511 deep, and the same inside [{"a":...}]
  // is 512.
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      R"([{"a":1,"b":"two","c":{"a":"inner"}},{"b":null},{},7,"a",[{"a":1}],null])",
      R"([{"a":1,"a":{"x":[1,2]},"b":"\u00e9\ud83d\ude80","a":3}])",
      R"([{"c":[{"a":{"b":[true,false,-1.5e3]}}],"a":"x"}, {"a" : "spaced" , "b" : [ ] }])",
      "[" + nested(510) + "]",
      "[" + nested(511) + "]",
      "[{\"a\":" + nested(510) + "}]",
      "[{\"a\":" + nested(511) + "}]",
      "[{\"c\":" + nested(511) + "}]",
      wide_row,
      repeated_row,
      R"([{"a":1},])",
      R"([{"a":1} {"a":2}])",
      R"([{"a":1}]x)",
      R"([{"a":NaN}])",
      R"([{"c":Infinity}])",
      R"([{"a":"\x"}])",
      "[{\"c\":\"\xff\"}]",
      R"([{"c":"open])",
      R"([{"c" 1}])",
      R"([{'c':1}])",
      R"([{"c":01}])",
      R"({"a":[1],"b":2,"a":[{"b":3}]})",
      R"({"b":{"a":1}})",
      R"({"a":null})",
      R"({"a":[{"a":1}],"a":null})",
      R"({"a":"text"})",
      "{\"a\":" + nested(511) + "}",
      "{\"a\":" + nested(512) + "}",
      R"({"a":1,})",
      R"("text")",
      "12",
      "",
      // names spelled with escapes name the same member; skipped values of every kind
      R"([{"\u0061":1,"\u0062":{"\u0078":"y"},"c\"d":2,"\u00e9":3}])",
      R"([{"a\u0000":1,"ab":2,"\ud83d\ude80":{"x":1},"b":{"x\/":1,"\x":2}}])",
      R"([{"c":[-0,1E+5,1e999,-2.5e-400,12345678901234567890123,0.5,true,false,null],"a":-7}])",
      R"([{"c":-}])",
      R"([{"c":1.}])",
      R"([{"c":1e}])",
      R"([{"c":-x}])",
      R"([{"c":.5}])",
      R"([{"c":-Infinity}])",
      R"([{"c":{"d":nul}}])",
      R"([{"c":"a long skipped text with \"escapes\" \u00e9 and é inside it"}])",
      // the inner member: of the last "b" only, its last "x", none when that "b" is no object
      R"([{"b":{"x":1,"x":{"deep":[1,{"x":2}]}}},{"b":{"x":1},"b":[{"x":2}]},{"b":{"y":{"x":3}}},{"b":"x"}])",
      R"([{"b":{"x":1},"b":{"x":null}},{"b":{"x":{"x":4}},"b":{}}])",
      R"([{"b":{"x":"open}}])",
      R"([{"b":{"x":1,}}])",
      R"([{"b":{"x" 1}}])",
      R"([{"b":{"x":NaN}}])",
      "[{\"b\":{\"c\":" + nested(509) + "}}]",
      "[{\"b\":{\"c\":" + nested(510) + "}}]",
      "[{\"b\":" + wide_row.substr(1, wide_row.size() - 2) + "}]",
      "[{\"b\":" + repeated_row.substr(1, repeated_row.size() - 2) + "}]",
  };
  // The position of a name here is the position of its value in row.members, which the loop over k
  // relies on.
  static constexpr std::string_view keys[] = {"a", "b"};
  // The same rows asked for all of "a" and only the "x" (or, in an object wider than the
  // member limit, the "a") inside "b".
  static constexpr SkimKey inner_keys[][2] = {{{"a", std::nullopt}, {"b", "x"}}, {{"a", std::nullopt}, {"b", "a"}}};
  // Works out from a fully parsed row what the skimming reader should return for an inner member.
  // The whole read has already settled repeats, so only the last "b" is looked at. The contains
  // checks must come first, because operator[] on a const Json requires the key to exist.
  const auto inner_of = [](const Json& value, std::string_view outer, std::string_view inner) -> std::optional<Json> {
    if (!value.is_object() || !value.contains(outer)) {
      return std::nullopt;
    }
    const Json& member = value[std::string(outer)];
    if (!member.is_object() || !member.contains(inner)) {
      return std::nullopt;
    }
    return member[std::string(inner)];
  };
  // Runs a read and returns the message if it was refused, or nothing if it was accepted, so that
  // two readers can be compared by one value. Only JsonReadError is caught; another exception
  // escapes and fails the test.
  const auto refusal = [](const auto& read) -> std::optional<std::string> {
    try {
      read();
    } catch (const JsonReadError& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  };
  for (const std::string& text : texts) {
    // Some texts have more members than the limit, so failure messages show just the first 60
    // bytes.
    const std::string shown = text.substr(0, 60);
    Json whole;
    const auto whole_refusal = refusal([&] { whole = parse_outside_json(text); });

    std::vector<Json> rows;
    bool list = false;
    const auto rows_refusal = refusal([&] {
      list = skim_outside_json_rows(text, keys, [&](const SkimmedRow& row) {
        // row.text has to be a complete JSON text by itself, since it is parsed alone here and
        // becomes the reference for the members.
        const Json value = parse_outside_json(row.text);
        EXPECT_EQ(row.object, value.is_object()) << shown;
        for (std::size_t k = 0; k < std::size(keys); ++k) {
          const bool present = value.is_object() && value.contains(keys[k]);
          // Presence and value are told apart: a member written as null is present and holds a
          // Json null, while an absent one has no value. The ASSERT leaves only this callback, not
          // the whole test.
          ASSERT_EQ(row.members[k].has_value(), present) << shown << " key " << keys[k];
          if (present) {
            EXPECT_EQ(*row.members[k], value[std::string(keys[k])]) << shown;
          }
        }
        rows.push_back(value);
      });
    });
    // For a text that is no list the skim may stop early and return false without noticing a later
    // fault, as {"a":1,} allows. So messages are compared only when both refuse; otherwise list
    // must be false, which also catches a malformed list that the skim lets through.
    if (!whole.is_array() || whole_refusal) {
      if (whole_refusal && rows_refusal) {
        EXPECT_EQ(*rows_refusal, *whole_refusal) << shown;
      } else {
        EXPECT_FALSE(list) << shown;
      }
    } else {
      EXPECT_FALSE(rows_refusal) << shown << ": " << rows_refusal.value_or("");
      EXPECT_TRUE(list) << shown;
      EXPECT_EQ(Json(rows), whole) << shown;
    }

    // Asking for different members must not change what is accepted: the verdict and the message
    // have to match those of the plain skim above.
    for (const auto& asked : inner_keys) {
      std::size_t inner_rows = 0;
      bool inner_list = false;
      const auto inner_refusal = refusal([&] {
        inner_list = skim_outside_json_rows(text, asked, [&](const SkimmedRow& row) {
          const Json value = parse_outside_json(row.text);
          const std::optional<Json> a = value.is_object() && value.contains("a") ? std::optional<Json>(value["a"]) : std::nullopt;
          EXPECT_EQ(row.members[0], a) << shown;
          EXPECT_EQ(row.members[1], inner_of(value, "b", *asked[1].inner)) << shown << " inner " << *asked[1].inner;
          ++inner_rows;
        });
      });
      EXPECT_EQ(inner_list, list) << shown;
      EXPECT_EQ(inner_refusal, rows_refusal) << shown;
      // Rows are counted only for a list that was read to its end.
      if (list && !rows_refusal) {
        EXPECT_EQ(inner_rows, rows.size()) << shown;
      }
    }

    // The rows of a list reply, or of the list at an object's last "a".
    SkimmedRowsAt at;
    std::vector<Json> at_rows;
    const auto at_refusal = refusal([&] {
      // The first callback throws away the rows gathered so far, for when a later "a" replaces an
      // earlier one. With {"a":[1],"b":2,"a":[{"b":3}]} only {"b":3} may be left in at_rows.
      at = skim_outside_json_rows_at(
          text, "a", keys, [&] { at_rows.clear(); },
          [&](const SkimmedRow& row) { at_rows.push_back(parse_outside_json(row.text)); });
    });
    // This reader is held to more than the one above: it must refuse exactly the texts the whole
    // read refuses, with the same message, also when the text is no list.
    EXPECT_EQ(at_refusal, whole_refusal) << shown;
    if (!whole_refusal) {
      using Shape = SkimmedRowsAt::Shape;
      using Member = SkimmedRowsAt::Member;
      EXPECT_EQ(at.shape, whole.is_array() ? Shape::list : whole.is_object() ? Shape::object : Shape::other) << shown;
      // value("a", Json()) gives null for an absent member as well as for one written as null, so
      // the expected kind below asks contains first.
      const Json listed = whole.is_object() ? whole.value("a", Json()) : whole;
      if (whole.is_object()) {
        const Member kind = !whole.contains("a")  ? Member::absent
                            : listed.is_array()   ? Member::list
                            : listed.is_null()    ? Member::null
                                                  : Member::other;
        EXPECT_EQ(at.member, kind) << shown;
      }
      if (listed.is_array()) {
        EXPECT_EQ(Json(at_rows), listed) << shown;
      }
    }
  }
}

// A string's plain bytes are passed over several at a time: whatever ends a run (a quote, an
// escape, a non-ASCII or a control byte, the end of the text) is found at every place it can
// sit, in a kept value, a skipped one and a member's name.
TEST(StateJson, StringsEndTheirPlainRunsAtEveryPlace) {
  struct Case {
    std::string written;         // what follows the plain run inside the quotes
    std::optional<std::string> read;  // what the string reads as after the run; none: refused
    std::size_t fault = 0;       // for a refusal, where in `written` it is raised (npos: at the text's end)
  };
  // The first nine cases end the run in an accepted string, the rest are refused. A fault is
  // placed at the offending byte: for a bad escape that is the letter after the backslash, hence
  // 1.
  const std::vector<Case> cases = {
      {"\"", "", 0},
      {"\\\"tail\"", "\"tail", 0},
      {"\\\\\"", "\\", 0},
      {"\\n\"", "\n", 0},
      {"\\u00e9\"", "\xc3\xa9", 0},
      {"\xc3\xa9 and more plain text\"", "\xc3\xa9 and more plain text", 0},
      {"\xf0\x9f\x9a\x80\"", "\xf0\x9f\x9a\x80", 0},
      {"\x7f\"", "\x7f", 0},
      {" !#[]~\"", " !#[]~", 0},
      {"\x01\"", std::nullopt, 0},
      {"\x1f\"", std::nullopt, 0},
      {"\t\"", std::nullopt, 0},
      {"\xff\"", std::nullopt, 0},
      {"\xc3\"", std::nullopt, 0},
      {"\\x\"", std::nullopt, 1},
      {"", std::nullopt, std::string::npos},  // the text ends inside the string
      {"0123456789", std::nullopt, std::string::npos},
  };
  static constexpr std::string_view keys[] = {"k"};
  // The run grows one byte at a time, past both 8 and 16, so the byte that ends it lands at each
  // place relative to such blocks.
  for (std::size_t run = 0; run <= 17; ++run) {
    const std::string plain = std::string("abcdefghijklmnopqrstuvwxyz").substr(0, run);
    for (const Case& c : cases) {
      const std::string shown = std::to_string(run) + " + " + c.written;
      const std::string value = "\"" + plain + c.written;
      // As a kept member, a skipped member and a member's name.
      // A string the text ends inside is the text's last.
      const bool open = c.fault == std::string::npos;
      const std::string kept = "[{\"k\":" + value + (open ? "" : "}]");
      const std::string skipped = "[{\"s\":" + value + (open ? "" : ",\"k\":1}]");
      const std::string named = "[{" + value + (open ? "" : ":2}]");
      if (!c.read) {
        // Adds up the bytes ahead of the string, its opening quote, the run and the offset inside
        // `written`. With a run of 3 and a bad escape, [{"k":"abc\x gives 6 + 1 + 3 + 1 = 11, the
        // index of the x.
        const auto fault = [&](const std::string& text, std::size_t before) {
          return c.fault == std::string::npos ? text.size() : before + 1 + run + c.fault;
        };
        // The prefixes [{"k": and [{"s": are 6 bytes long and [{ is 2; these numbers must change
        // along with the texts built above.
        for (const auto& [text, at] : {std::pair{kept, fault(kept, 6)}, std::pair{skipped, fault(skipped, 6)},
                                       std::pair{named, fault(named, 2)}}) {
          try {
            skim_outside_json_rows(text, keys, [](const SkimmedRow&) {});
            ADD_FAILURE() << "accepted " << shown;
          } catch (const JsonReadError& error) {
            EXPECT_EQ(error.position(), at) << shown << " in " << text;
          }
          EXPECT_THROW(parse_outside_json(text), JsonReadError) << shown;
        }
        continue;
      }
      const std::string read = plain + *c.read;
      // Shared by the three reads below without a reset. Each expects a different value (the
      // string, then 1, then 2), so a value left over from the read before would show.
      std::optional<Json> got;
      std::size_t seen = 0;
      skim_outside_json_rows(kept, keys, [&](const SkimmedRow& row) { got = row.members[0]; });
      EXPECT_EQ(got, std::optional<Json>(Json(read))) << shown;
      EXPECT_EQ(parse_outside_json(kept)[0]["k"], Json(read)) << shown;
      skim_outside_json_rows(skipped, keys, [&](const SkimmedRow& row) { got = row.members[0]; });
      EXPECT_EQ(got, std::optional<Json>(Json(1))) << shown;
      const std::string asked_name = read;
      const std::string_view named_keys[] = {asked_name};
      skim_outside_json_rows(named, named_keys, [&](const SkimmedRow& row) {
        got = row.members[0];
        ++seen;
      });
      EXPECT_EQ(seen, 1u) << shown;
      EXPECT_EQ(got, std::optional<Json>(Json(2))) << shown;
    }
  }
}

TEST(StateJson, RefusesMalformedText) {
  // Among the less obvious ones: "\xc0\xaf" is an overlong spelling of a slash, "\xef\xbb\xbf" is
  // a byte order mark, "tab\there" holds a raw tab, and nan and infinity fail because the accepted
  // tokens are case-sensitive.
  const char* cases[] = {
      "",           "   ",           "{",           "[1,]",         "{\"a\":1,}",      "{'a':1}",
      "[1 2]",      "01",            "1.",          ".5",           "-",               "nan",
      "infinity",   "+1",            "\"open",      "\"\\x\"",      "\"\\u12\"",       "\"tab\there\"",
      "\"\xff\"",   "\"\xc0\xaf\"",  "\xef\xbb\xbf{}", "[1] [2]",   "tru",             "{\"a\" 1}",
  };
  for (const char* text : cases) {
    try {
      parse_state_json(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const TavrinError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::JsonDecode) << text;
    }
  }
  // Nesting is bounded for our own files too, unlike the number of members. These depths leave
  // room on both sides and do not pin the exact bound.
  EXPECT_THROW(parse_state_json(std::string(600, '[') + std::string(600, ']')), TavrinError);
  EXPECT_NO_THROW(parse_state_json(std::string(400, '[') + std::string(400, ']')));
}

// Random documents: the written form reads back to an equal value and writes again to the
// same bytes, which is what lets a journal be extended without re-reading it.
Json random_value(std::mt19937_64& rng, int depth) {
  // Kinds 6 and 7 are the containers. Below depth 3 only kinds 0 to 5 remain, which is what ends
  // the recursion.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
  switch (kind(rng)) {
    case 0: return Json(nullptr);
    case 1: return Json(rng() % 2 == 0);
    case 2: return Json(static_cast<int64_t>(rng()));
    case 3: {
      double d;
      // Random bits reach NaN, the infinities, subnormals and extreme exponents, which a uniform
      // distribution would hardly produce. memcpy copies the bits without breaking the aliasing
      // rules.
      uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      return Json(d);
    }
    case 4: return Json(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
    case 5: {
      std::string s;
      const char* pieces[] = {"a", "\xc3\xa9", "\xf0\x9f\x9a\x80", "\"", "\\", "\n", "\x01", "z", "\xe2\x82\xac"};
      for (int i = 0; i < 6; ++i) {
        // The 9 is the number of entries in pieces and has to change with it.
        s += pieces[rng() % 9];
      }
      return Json(s);
    }
    case 6: {
      Json a = Json::array();
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
        a.push_back(random_value(rng, depth + 1));
      }
      return a;
    }
    default: {
      Json o = Json::object();
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) {
        // There are only seven names for up to four members, so a name can come up twice; the
        // later value then replaces the earlier one.
        o["k" + std::to_string(rng() % 7)] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(StateJson, RoundTripIsExact) {
  // The fixed seed lets a failing run be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    const Json value = random_value(rng, 0);
    const std::string text = dump_state_json(value);
    const Json back = parse_state_json(text);
    // The texts are compared and not the values, because a generated NaN is not equal to itself.
    EXPECT_EQ(dump_state_json(back), text);
    for (char c : text) {
      // Line breaks fall outside this range as well, so a written document always stays on a
      // single line.
      ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) << text;
    }
  }
}

}  // namespace
}  // namespace state_json_test
}  // namespace tavrin
