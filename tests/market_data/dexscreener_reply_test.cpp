/*
 * Checks how DexScreener JSON becomes DexPair values. The first tests hold the decoders of parsed
 * Json against outcomes written by hand, rendering pairs as text so that one string comparison
 * covers many members. The later tests take those decoders as the reference for the two that read
 * raw text: the same reply goes down both routes, which must give equal text or refuse alike with
 * JsonReadError. A change to the rules for a member therefore has to reach both routes.
 */
#include "market_data/dexscreener_reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/canned_replies.h"
#include "platform/state_json.h"

namespace tavrin {
namespace dexscreener_reply_test {
namespace {

// The present members of a decoded pair, in a fixed order: "key=value" separated by blanks.
std::string shown(const DexPair& pair) {
  // An absent member writes nothing, so an expected "" states that none of the members listed here
  // was decoded. The order of the calls below is part of the expected strings.
  std::ostringstream out;
  const auto text = [&](const char* key, const OptText& value) {
    if (value) {
      out << key << '=' << *value << ' ';
    }
  };
  const auto real = [&](const char* key, const std::optional<double>& value) {
    if (value) {
      // The stream keeps its default six significant digits: 2e6 comes out as 2e+06, 100000 stays
      // as it is, and values that differ only past the sixth digit look equal.
      out << key << '=' << *value << ' ';
    }
  };
  const auto windows = [&](const char* key, const std::optional<WindowValues>& value) {
    if (value) {
      // A mapping that is present but holds no readable window still prints, as volume={}, which
      // keeps it apart from an absent one. Entries come in stored order, so the expected strings
      // pin that order too.
      out << key << "={";
      for (const auto& [window, number] : value->entries) {
        out << window << ':' << number << ',';
      }
      out << "} ";
    }
  };
  text("chain", pair.chain_id);
  text("base", pair.base_address);
  text("symbol", pair.base_symbol);
  text("name", pair.base_name);
  real("price", pair.price_usd);
  real("liquidity", pair.liquidity_usd);
  real("cap", pair.market_cap);
  real("fdv", pair.fdv);
  windows("volume", pair.volume);
  if (pair.txns) {
    out << "txns={";
    for (const auto& [window, counts] : pair.txns->entries) {
      // Either count can be missing on its own and shows as a dash. In the txns case h1 is the
      // bare number 9 and drops out, while h24 is a mapping and stays, but 1e19 is more than a
      // signed 64-bit integer holds, so it reads -/-.
      out << window << ':' << (counts.buys ? std::to_string(*counts.buys) : "-") << '/'
          << (counts.sells ? std::to_string(*counts.sells) : "-") << ',';
    }
    out << "} ";
  }
  windows("change", pair.price_change);
  if (pair.pair_created_at) {
    out << "created=" << *pair.pair_created_at << ' ';
  }
  text("dex", pair.dex_id);
  text("pair", pair.pair_address);
  text("url", pair.url);
  text("image", pair.image_url);
  if (pair.holders) {
    out << "holders=" << pair.holders->dump() << ' ';
  }
  return out.str();
}

// A wrongly typed member must vanish without throwing or disturbing its neighbours: in the windows
// case h6 and h1 go while h24 and m5 stay.
TEST(DexScreenerReply, PairMembersDecodeOnceWithTheLenientRules) {
  struct Case {
    const char* what;
    Json pair;
    std::string expected;
  };
  // These go in as double values, since JSON text has no form for them; the texts NaN and Infinity
  // in the table take the string path, and both must come out absent.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"not a mapping", Json::array({{{"priceUsd", "1"}}}), ""},
      {"empty mapping", Json::object(), ""},
      {"texts", {{"chainId", "Solana"}, {"dexId", "raydium"}, {"pairAddress", "P1"}, {"url", "http://x"}},
       "chain=Solana dex=raydium pair=P1 url=http://x "},
      {"base token", {{"baseToken", {{"address", "M1"}, {"symbol", "ABC"}, {"name", "A B C"}}}},
       "base=M1 symbol=ABC name=A B C "},
      // An empty text is no text; neither is a number or a mapping where text belongs.
      {"wrongly typed or empty texts",
       {{"chainId", 101}, {"dexId", ""}, {"baseToken", {{"address", ""}, {"symbol", 7}, {"name", {{"x", 1}}}}},
        {"info", {{"imageUrl", Json::array({"https://a"})}}}},
       ""},
      {"base token that is not a mapping", {{"baseToken", "M1"}}, ""},
      {"numbers and text numbers",
       {{"priceUsd", "0.00125"}, {"liquidity", {{"usd", 25000}}}, {"marketCap", " 1_000 "}, {"fdv", 2e6}},
       "price=0.00125 liquidity=25000 cap=1000 fdv=2e+06 "},
      {"NaN and infinity texts", {{"priceUsd", "NaN"}, {"marketCap", "Infinity"}, {"fdv", "-inf"}}, ""},
      {"NaN and infinite values", {{"priceUsd", nan}, {"marketCap", inf}, {"liquidity", {{"usd", -inf}}}}, ""},
      {"unreadable numbers",
       {{"priceUsd", Json::array({1})}, {"marketCap", "lots"}, {"fdv", nullptr}, {"liquidity", 5}}, ""},
      // Nested mappings are read through their value keys, like every other provider number.
      {"nested liquidity", {{"liquidity", {{"usd", {{"value", "12.5"}}}}}}, "liquidity=12.5 "},
      {"nested junk", {{"liquidity", {{"usd", {{"foo", 1}}}}}, {"priceUsd", {{"nested", {{"value", 3}}}}}}, ""},
      {"windows keep readable entries only",
       {{"volume", {{"h24", "60000"}, {"h6", "much"}, {"h1", nan}, {"m5", 500}}},
        {"priceChange", {{"m5", -1.5}, {"h1", nullptr}}}},
       "volume={h24:60000,m5:500,} change={m5:-1.5,} "},
      // A mapping of windows, even empty, is present; anything else is absent.
      {"window shapes", {{"volume", Json::object()}, {"priceChange", Json::array({1, 2})}, {"txns", "many"}},
       "volume={} "},
      {"txns", {{"txns", {{"m5", {{"buys", 4}, {"sells", "2"}}}, {"h1", 9}, {"h24", {{"buys", 1e19}}}}}},
       "txns={m5:4/2,h24:-/-,} "},
      {"created time cut towards zero", {{"pairCreatedAt", 1700000000000.9}}, "created=1700000000000 "},
      {"created time past the 64-bit range", {{"pairCreatedAt", 1e30}}, ""},
      // A huge finite number is a number; a text that overflows a double is none.
      {"huge numbers", {{"priceUsd", 1.5e308}, {"marketCap", "1e400"}, {"fdv", "-1e400"}}, "price=1.5e+308 "},
      {"holders kept as sent", {{"holders", {{"count", 3}}}}, "holders={\"count\":3} "},
      {"null holders", {{"holders", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(decode_dex_pair(c.pair)), c.expected) << c.what;
  }
}

// The expected text rests on the defaults of kit::DexPairFields: the mint is the one field set
// here, and it turns up in base and in the image address. Changing a default in the kit means
// changing this string.
TEST(DexScreenerReply, ProviderPairDecodesEveryMemberTheServiceReads) {
  kit::DexPairFields fields;
  fields.mint = "MintA";
  const DexPair pair = decode_dex_pair(kit::dex_pair(fields));
  EXPECT_EQ(shown(pair),
            "chain=solana base=MintA symbol=TEST name=Test Token price=0.001 liquidity=25000 cap=100000 fdv=100000 "
            "volume={h24:60000,h6:20000,h1:5000,m5:500,} txns={m5:10/5,h1:100/60,h6:400/240,h24:900/700,} "
            "change={m5:1.5,h1:4,h6:10,h24:25,} created=1700000000000 dex=pumpswap "
            "pair=PairAddr1111111111111111111111111111111111 "
            "url=https://dexscreener.com/solana/PairAddr1111111111111111111111111111111111 "
            "image=https://cdn.example.invalid/MintA.png ");
  EXPECT_EQ(pair.liquidity(), 25000.0);
  EXPECT_EQ(DexPair{}.liquidity(), 0.0);  // absent liquidity ranks as none
}

// Sets two readings of a reply's outer shape side by side. The batch decoder takes a bare list or
// a mapping with a pairs list and answers the other shapes in the table with an empty list. The
// search decoder takes a mapping alone, reads null or missing pairs as no results, and returns
// nullopt for the rest.
TEST(DexScreenerReply, ReplyShapes) {
  const Json a = {{"baseToken", {{"address", "A"}}}};
  const Json b = {{"baseToken", {{"address", "B"}}}};
  const auto bases = [](const std::vector<DexPair>& pairs) {
    std::string out;
    for (const auto& pair : pairs) {
      // A dash marks a pair without a base address. Elements that are not mappings are decoded
      // rather than dropped, so [a, "junk", b] gives "A - B " and positions stay aligned with the
      // reply.
      out += pair.base_address.value_or("-") + " ";
    }
    return out;
  };
  struct Case {
    const char* what;
    Json reply;
    std::string batch;                  // decode_dex_pairs
    std::optional<std::string> search;  // decode_search_pairs; absent for a refused shape
  };
  const std::vector<Case> cases{
      {"bare list", Json::array({a, "junk", b}), "A - B ", std::nullopt},
      {"mapping with pairs", {{"schemaVersion", "1.0.0"}, {"pairs", Json::array({b, a})}}, "B A ", "B A "},
      {"pairs null", {{"pairs", nullptr}}, "", ""},
      {"pairs missing", {{"schemaVersion", "1.0.0"}}, "", ""},
      {"pairs not a list", {{"pairs", {{"0", a}}}}, "", std::nullopt},
      {"scalar", Json(42), "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bases(decode_dex_pairs(c.reply)), c.batch) << c.what;
    const auto search = decode_search_pairs(c.reply);
    // Wrapping the text in an optional keeps an empty result apart from a refused shape; without
    // it, null pairs and a mapping in their place would look the same.
    EXPECT_EQ(search ? std::optional<std::string>(bases(*search)) : std::nullopt, c.search) << c.what;
    const auto links = decode_search_pair_links(c.reply.dump());
    EXPECT_EQ(links ? std::optional<std::string>(bases(*links)) : std::nullopt, c.search) << c.what;
  }
}

// The chain, base token and link of a pair: what the discovery's search reads.
std::string link_of(const DexPair& pair) {
  // An absent part becomes a dash, so a pair with chainId 5, a text as baseToken and a list as url
  // reads -|-|-.
  return pair.chain_id.value_or("-") + "|" + pair.base_address.value_or("-") + "|" + pair.url.value_or("-");
}

// No outcome is written down: the search decoder's result for the parsed reply is the expectation.
// Members that link_of leaves out are not compared.
TEST(DexScreenerReply, SearchLinksReadTheSameChainBaseAndUrlAsTheWholeReply) {
  const std::string full_pair =
      R"({"chainId":"solana","dexId":"raydium","url":"https://x/p1","pairAddress":"P1",)"
      R"("baseToken":{"address":"MintA","name":"A \u00e9","symbol":"A"},"priceUsd":"0.1",)"
      R"("txns":{"h1":{"buys":1,"sells":2}},"volume":{"h24":5},"info":{"imageUrl":"https://i"},"holders":[1,2]})";
  // FULL is a placeholder for full_pair, filled in by the loop below. As an example of the
  // repeats, the second reply must come out as solana|Z|-: the later chainId wins, then the later
  // baseToken, then the later address inside it.
  const char* replies[] = {
      R"({"schemaVersion":"1.0.0","pairs":[)" "FULL" R"(]})",
      // repeats: the last value of a member wins, in the pair and at the top
      R"({"pairs":[{"chainId":"bsc","chainId":"solana","baseToken":{"address":"X"},"baseToken":{"address":"Y","address":"Z"}}]})",
      R"({"pairs":"none","pairs":[)" "FULL" R"(,7,null,{}]})",
      R"({"pairs":[)" "FULL" R"(],"pairs":null})",
      // members of other kinds than the decoder reads
      R"({"pairs":[{"chainId":5,"baseToken":"MintB","url":["https://x"]},{"chainId":"Solana","baseToken":{"address":""},"url":""}]})",
      R"({"pairs":[{"baseToken":{"address":"MintC","symbol":{"deep":[[[1]]]}},"url":"https://x/c","extra":{"a":[{"b":"\ud83d\ude80"}]}}]})",
      R"(  {"pairs" : [ { "chainId" : "solana" , "baseToken" : { "address" : "MintD" } } ] , "schemaVersion" : "1" }  )",
      R"({"pairs":{"0":{}}})",
      R"([{"pairs":[]}])",
      R"("text")",
      // the base token's address alone is read: its last value in the last base token
      R"({"pairs":[{"baseToken":{"address":"X"},"baseToken":{"name":"no address"}},{"baseToken":{"address":"Y"},"baseToken":null}]})",
      R"({"pairs":[{"baseToken":{"address":null,"address":"W"}},{"baseToken":{"address":"V","address":7}},{"baseToken":{"address":{"address":"U"}}}]})",
      R"({"pairs":[{"baseToken":{"symbol":"S","name":{"address":"T"}}},{"baseToken":[{"address":"R"}]}]})",
      // names written with escapes, and skipped numbers and strings of every form
      R"({"p\u0061irs":[{"\u0063hainId":"solana","b\u0061seToken":{"\u0061ddress":"Mint\u00e9"},"ur\u006c":"https:\/\/x"}]})",
      R"({"pairs":[{"chainId":"solana","priceNative":-0,"fdv":1e999,"tiny":-2.5e-400,"big":123456789012345678901234,"ok":true,"no":false,"none":null,"text":"\"quoted\" \\ \n \u00e9 \ud83d\ude80 é plain","baseToken":{"address":"MintE"}}]})",
  };
  for (std::string reply : replies) {
    for (std::size_t at; (at = reply.find("FULL")) != std::string::npos;) {
      // One placeholder is replaced per round and the search restarts at the beginning, so the
      // inserted text must not itself contain FULL, or the loop would not end. The 4 is the length
      // of the placeholder.
      reply.replace(at, 4, full_pair);
    }
    const auto whole = decode_search_pairs(parse_outside_json(reply));
    const auto links = decode_search_pair_links(reply);
    // This has to end the test on a mismatch, as links is dereferenced below once whole is known
    // to hold a value.
    ASSERT_EQ(links.has_value(), whole.has_value()) << reply;
    if (!whole) {
      continue;
    }
    std::string expected;
    std::string got;
    for (const DexPair& pair : *whole) {
      expected += link_of(pair) + " ";
    }
    for (const DexPair& pair : *links) {
      got += link_of(pair) + " ";
    }
    EXPECT_EQ(got, expected) << reply;
  }
  // A text the whole read refuses is refused, wherever the fault lies.
  for (const char* broken : {R"({"pairs":[{"chainId":"solana"},]})", R"({"pairs":[{"url":"\x"}]})",
                             R"({"a":NaN,"pairs":[]})", R"({"pairs":[]} {})", R"({"pairs":[{"chainId":"so)",
                             R"({"pairs":[{"baseToken":{"address":"A","name":"\x"}}]})",
                             R"({"pairs":[{"baseToken":{"address":"A",}}]})", R"({"pairs":[{"baseToken":{"symbol":-}}]})",
                             R"({"pairs":[{"fdv":1.}]})", "{\"pairs\":[{\"baseToken\":{\"name\":\"\x01\"}}]}"}) {
    // Several faults sit in places with nothing to keep: after the closed pairs list, in a base
    // token's name, in fdv. Passing means checking the text to its end, skipped values included.
    // In the raw literals \x stays a backslash and an x, an escape JSON lacks; the last literal is
    // an ordinary one, so \x01 becomes a bare control byte, which JSON strings forbid.
    EXPECT_THROW(decode_search_pair_links(broken), JsonReadError) << broken;
  }
}

// Every pair a text decodes to, as `shown` writes them, one per line.
std::string shown_all(const std::vector<DexPair>& pairs) {
  std::string out;
  for (const DexPair& pair : pairs) {
    // A pair with no members leaves an empty line, so {} and elements that are not mappings still
    // count in the comparison.
    out += shown(pair) + "\n";
  }
  return out;
}

// A case may be valid or refused without saying which: the parsed route decides, and both text
// readers have to follow it.
TEST(DexScreenerReply, BatchTextDecodesAsTheWholeReplyDoes) {
  kit::DexPairFields fields;
  fields.mint = "MintA";
  Json provider = kit::dex_pair(fields);
  // What a real pair also carries that no reader takes.
  provider["quoteToken"] = {{"address", "So11111111111111111111111111111111111111112"}, {"name", "Wrapped SOL"}, {"symbol", "SOL"}};
  provider["priceNative"] = "0.00000667";
  provider["labels"] = Json::array({"v4"});
  provider["boosts"] = {{"active", 10}};
  provider["info"]["websites"] = Json::array({{{"label", "Website"}, {"url", "https://a.invalid"}}});
  provider["info"]["socials"] = Json::array({{{"type", "twitter"}, {"url", "https://x.invalid/a"}}});
  const std::string full = provider.dump();
  std::string wide = R"({"baseToken":{"address":"MintW"})";
  for (int i = 0; i < 10000; ++i) {
    // Together with baseToken, k0 to k9999 make 10,001 distinct member names in one pair.
    wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  wide += "}";
  std::string wide_repeats = R"({"baseToken":{"address":"MintR"})";
  for (int i = 0; i < 10000; ++i) {
    // As many members as in wide, but under two distinct names; the last priceUsd, 9999, is the
    // one that must remain.
    wide_repeats += ",\"priceUsd\":\"" + std::to_string(i) + "\"";
  }
  wide_repeats += "}";
  const auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string deep = nest(512);
  // The depth cases count the outer brackets too. In a bare list, the list and the pair add 2, so
  // nest(510) makes 512 levels and nest(511) makes 513; a pair under a pairs mapping adds 3, so
  // there nest(509) makes 512. Both holders, which is kept as Json, and extra, which shown does
  // not print, are tried, so that keeping and skipping a value count depth alike.
  const std::vector<std::string> replies{
      // the batch endpoint's bare list, and the token endpoint's mapping
      "[FULL,FULL]",
      R"({"schemaVersion":"1.0.0","pairs":[FULL]})",
      "[]",
      R"({"pairs":[]})",
      // missing, wrongly typed and extra members
      R"([{"chainId":"solana","baseToken":{"address":"MintB"}},{}])",
      R"([{"chainId":5,"baseToken":"MintC","priceUsd":[1],"liquidity":7,"volume":"x","txns":{"h1":3},)"
      R"("priceChange":null,"pairCreatedAt":"1700000000000.5","dexId":{},"url":["https://x"],"info":"i","holders":0}])",
      R"([{"baseToken":{"address":"MintD","symbol":{"deep":[[[1]]]}},"extra":{"a":[{"b":"\ud83d\ude80"}]},"priceUsd":"1e400"}])",
      R"([{"liquidity":{"usd":{"value":"12.5"}},"marketCap":" 1_000 ","fdv":-0.0,"holders":{"count":3}}])",
      // elements that are not pairs
      R"([7,null,"pair",[FULL],FULL])",
      // repeats: the last value wins, in a pair and at the top
      R"([{"baseToken":{"address":"X"},"baseToken":{"address":"Y","address":"Z"},"priceUsd":"1","priceUsd":"2"}])",
      R"({"pairs":"none","pairs":[FULL,{}]})",
      R"({"pairs":[FULL],"pairs":null})",
      R"({"pairs":[FULL],"pairs":{"0":{}}})",
      R"({"pairs":[FULL],"schemaVersion":"1","pairs":[{"baseToken":{"address":"Last"}}]})",
      // other shapes: no pairs
      R"({"pairs":null})",
      R"({"schemaVersion":"1.0.0"})",
      R"({"pairs":{"0":FULL}})",
      R"("text")",
      "42",
      deep,
      R"(  { "pairs" : [ { "chainId" : "solana" , "baseToken" : { "address" : "MintE" } } ] }  )",
      // at the member limit: a wide pair is refused, repeats count once
      "[" + wide + "]",
      "[" + wide_repeats + "]",
      // texts that are not JSON under the outside rules
      R"([{"chainId":"solana"},])",
      R"([{"url":"\x"}])",
      R"([{"priceUsd":NaN}])",
      R"({"pairs":[]} {})",
      R"({"pairs":[FULL)",
      R"({"pairs":nul})",
      "[" + deep + "]",
      // nesting inside pairs, up to the depth limit and one past it
      R"([{"extra":)" + nest(510) + "}]",
      R"([{"extra":)" + nest(511) + "}]",
      R"([{"holders":)" + nest(510) + "}]",
      R"([{"holders":)" + nest(511) + "}]",
      R"({"pairs":[{"holders":)" + nest(509) + "}]}",
      R"({"pairs":[{"extra":)" + nest(510) + "}]}",
      R"({"pairs":[)" + nest(510) + "]}",
      R"({"pairs":[)" + nest(511) + "]}",
      "",
  };
  for (std::string reply : replies) {
    for (std::size_t at; (at = reply.find("FULL")) != std::string::npos;) {
      reply.replace(at, 4, full);
    }
    // The label is cut because the wide replies run past 100,000 characters.
    const std::string what = reply.substr(0, 160);
    // Both outlive the try block. Past the catch whole holds a value, while whole_search can still
    // be nullopt for a shape the search refuses, such as a bare list.
    std::optional<std::vector<DexPair>> whole;
    std::optional<std::vector<DexPair>> whole_search;
    try {
      const Json parsed = parse_outside_json(reply);
      whole = decode_dex_pairs(parsed);
      whole_search = decode_search_pairs(parsed);
    } catch (const JsonReadError&) {
      // When the parse fails, neither text reader may return a partial result, even if a complete
      // pair came before the fault, as in the reply that breaks off after FULL.
      EXPECT_THROW(decode_dex_pairs_text(reply), JsonReadError) << what;
      EXPECT_THROW(decode_search_pair_links(reply), JsonReadError) << what;
      continue;
    }
    EXPECT_EQ(shown_all(decode_dex_pairs_text(reply)), shown_all(*whole)) << what;
    const auto links = decode_search_pair_links(reply);
    ASSERT_EQ(links.has_value(), whole_search.has_value()) << what;
    if (links) {
      std::string expected;
      std::string got;
      for (const DexPair& pair : *whole_search) {
        expected += link_of(pair) + " ";
      }
      for (const DexPair& pair : *links) {
        got += link_of(pair) + " ";
      }
      EXPECT_EQ(got, expected) << what;
    }
  }
}

}  // namespace
}  // namespace dexscreener_reply_test
}  // namespace tavrin
