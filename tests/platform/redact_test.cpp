/*
 * Compares whole strings, so a secret left in and harmless text taken out both fail. The label
 * pass is tested alone first, then the log and display functions, which part ways over web
 * addresses: the log form drops one whole, the display form keeps it and hides its secret query
 * values. The JSON function is then held to the display results, for a lone string and for strings
 * nested in a document. The tests share no state.
 */
#include "platform/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace redact_test {
namespace {

using tavrin::Json;

// One table row. The name becomes part of the generated test name, so it must be unique and free
// of blanks and punctuation.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactLabeledValues : public ::testing::TestWithParam<TextCase> {};

TEST_P(RedactLabeledValues, RedactsTheWholeValueAndKeepsLabelAndSeparator) {
  EXPECT_EQ(tavrin::redact_labeled_values(GetParam().input), GetParam().expected);
}

// An unquoted value ends at a blank, comma or semicolon, so "API-KEY=abc;rest" keeps ";rest". A
// quoted value runs to its closing quote, past blanks and an escaped quote. Authorization takes a
// Bearer or Basic word together with the credential, while "abc def" loses only its first word.
// Without both a separator and a value after the label, the text stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Labels, RedactLabeledValues,
    ::testing::Values(
        TextCase{"ApiKeyColon", "failed api_key: abc123 next", "failed api_key: [redacted] next"},
        TextCase{"ApiKeyEquals", "API-KEY=abc;rest", "API-KEY=[redacted];rest"},
        TextCase{"ApiKeyBlankWords", "Api Key = abc, more", "Api Key = [redacted], more"},
        TextCase{"ApiKeyJoined", "apikey:abc", "apikey:[redacted]"},
        TextCase{"PrivateKeyAnyCase", "PRIVATE_KEY: [1,2,3]", "PRIVATE_KEY: [redacted],2,3]"},
        TextCase{"PrivateKeyDash", "private-key=5Jabc", "private-key=[redacted]"},
        TextCase{"Secret", "Secret: s3cr3t", "Secret: [redacted]"},
        TextCase{"AuthorizationBearerWhole", "Authorization: Bearer abc", "Authorization: [redacted]"},
        TextCase{"AuthorizationBasicThenText", "authorization=Basic dXNlcg== sent", "authorization=[redacted] sent"},
        TextCase{"AuthorizationPlainToken", "Authorization: abc def", "Authorization: [redacted] def"},
        TextCase{"QuotedJsonKeyBlank", R"({"api_key": "x", "n": 1})", R"({"api_key": "[redacted]", "n": 1})"},
        TextCase{"QuotedJsonKeyTight", R"({"secret":"y"})", R"({"secret":"[redacted]"})"},
        TextCase{"QuotedValueWithBlanks", R"("private_key": "a b c")", R"("private_key": "[redacted]")"},
        TextCase{"QuotedValueEscapedQuote", R"("secret": "a\"b", "k": 2)", R"("secret": "[redacted]", "k": 2)"},
        TextCase{"SeveralLabels", "secret=a api_key=b", "secret=[redacted] api_key=[redacted]"},
        TextCase{"WordWithoutSeparatorStays", "secretary mentioned the api key rotation", "secretary mentioned the api key rotation"},
        TextCase{"LabelAtEnd", "missing secret", "missing secret"},
        TextCase{"SeparatorWithoutValue", "secret: ", "secret: "},
        TextCase{"NoLabel", "Quote stale for 12 s", "Quote stale for 12 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedactForLog, OmitsAddressesThenRedactsLabels) {
  // Addresses have to go before labels are handled: in the first row api-key=zz vanishes with its
  // address and leaves no second marker. In the api_key row the address marker must survive the
  // label pass whole, although it contains a blank.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"GET https://rpc.example/v1?api-key=zz failed", "GET [URL omitted] failed"},
      {"see http://a.example/x;next", "see [URL omitted];next"},
      {"HTTPS://A.EXAMPLE/x end", "[URL omitted] end"},
      {"two https://a/1 https://b/2", "two [URL omitted] [URL omitted]"},
      {"api_key: https://k.example/?q=1 x", "api_key: [URL omitted] x"},
      {"Authorization: Bearer abc", "Authorization: [redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::redact_for_log(c.input), c.expected) << c.input;
  }
}

TEST(RedactForDisplay, RedactsQueryValuesAndLabelsButKeepsAddresses) {
  // The value ends at the ampersand, so x=1 survives and the host and path stay readable.
  EXPECT_EQ(tavrin::redact_for_display("GET https://rpc.example/v1?api-key=zz&x=1 failed"),
            "GET https://rpc.example/v1?api-key=[redacted]&x=1 failed");
  EXPECT_EQ(tavrin::redact_for_display("Authorization: Bearer abc"), "Authorization: [redacted]");
  EXPECT_EQ(tavrin::redact_for_display("plain text"), "plain text");
}

TEST(RedactJsonInPlace, RedactsTextsAndSecretNamedMembers) {
  // A secret member name is enough to hide a value: "t" and "k1" carry no label of their own. The
  // number under password turns into a string, so a value's type can change. The names
  // token_deltas, token_count and secret_configured contain a secret word too, yet their values
  // must stay.
  Json value = {
      {"reason", "Authorization: Bearer abc"},
      {"nested", {{"api_key", "k1"}, {"list", {"secret=x", 3}}}},
      {"access_token", "t"},
      {"token_deltas", {{"m", 1.5}}},
      {"token_count", 4},
      {"password", 12},
      {"secret_configured", true},
  };
  tavrin::redact_json_in_place(value);
  EXPECT_EQ(value["reason"], "Authorization: [redacted]");
  EXPECT_EQ(value["nested"]["api_key"], "[redacted]");
  EXPECT_EQ(value["nested"]["list"][0], "secret=[redacted]");
  EXPECT_EQ(value["nested"]["list"][1], 3);
  EXPECT_EQ(value["access_token"], "[redacted]");
  EXPECT_EQ(value["token_deltas"]["m"], 1.5);
  EXPECT_EQ(value["token_count"], 4);
  EXPECT_EQ(value["password"], "[redacted]");
  EXPECT_EQ(value["secret_configured"], true);
}

// Each secret form, and texts with nothing to redact, on every path a text takes through a
// published document: a string on its own, a member, a member of a nested object, an element
// of an array and a member of an object inside an array. A text that needs no change must come
// out exactly as it went in.
TEST(RedactJsonInPlace, EverySecretFormOnEveryPath) {
  // The rows vary what stands before a secret name and what ends its value: an ampersand, a hash
  // sign, a quote or a blank. The row that is already redacted shows that a second pass changes
  // nothing.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"GET https://rpc.example/v1?api-key=zz&x=1", "GET https://rpc.example/v1?api-key=[redacted]&x=1"},
      {"https://a.example/?apikey=k1", "https://a.example/?apikey=[redacted]"},
      {"https://a.example/?x=1&access_token=t1#f", "https://a.example/?x=1&access_token=[redacted]#f"},
      {"see /v1;secret=s1 done", "see /v1;secret=[redacted] done"},
      {"<a href='/q?x=1&amp;token=t2'>", "<a href='/q?x=1&amp;token=[redacted]'>"},
      {"?X-API-KEY=K9 and ?password=p1", "?X-API-KEY=[redacted] and ?password=[redacted]"},
      {"failed api_key: abc123 next", "failed api_key: [redacted] next"},
      {"Api Key = abc, more", "Api Key = [redacted], more"},
      {"PRIVATE_KEY: 5Jabc", "PRIVATE_KEY: [redacted]"},
      {"Authorization: Bearer abc", "Authorization: [redacted]"},
      {R"(body {"secret":"y", "n": 1})", R"(body {"secret":"[redacted]", "n": 1})"},
      {"https://a.example/?key=q1 Authorization: Basic dXNlcg==",
       "https://a.example/?key=[redacted] Authorization: [redacted]"},
      {"secret=[redacted] stays", "secret=[redacted] stays"},
      {"Quote stale for 12 s; retry?", "Quote stale for 12 s; retry?"},
      {"ratio=2.5 & buys=12", "ratio=2.5 & buys=12"},
      {"https://a.example/?mint=7xKX&x=1", "https://a.example/?mint=7xKX&x=1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::redact_for_display(c.input), c.expected) << c.input;
    Json alone = c.input;
    // None of these member names is a secret one, so a change can come only from the text itself.
    Json document = {{"m", c.input},
                     {"nested", {{"inner", c.input}}},
                     {"list", {c.input, {{"in_list", c.input}}, 7}}};
    tavrin::redact_json_in_place(alone);
    tavrin::redact_json_in_place(document);
    EXPECT_EQ(alone, c.expected) << c.input;
    // The extra parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(document, (Json{{"m", c.expected},
                              {"nested", {{"inner", c.expected}}},
                              {"list", {c.expected, {{"in_list", c.expected}}, 7}}}))
        << c.input;
  }
}

}  // namespace
}  // namespace redact_test
