#include "platform/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace redact_test {
namespace {

using tavrin::Json;

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactLabeledValues : public ::testing::TestWithParam<TextCase> {};

TEST_P(RedactLabeledValues, RedactsTheWholeValueAndKeepsLabelAndSeparator) {
  EXPECT_EQ(tavrin::redact_labeled_values(GetParam().input), GetParam().expected);
}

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
  EXPECT_EQ(tavrin::redact_for_display("GET https://rpc.example/v1?api-key=zz&x=1 failed"),
            "GET https://rpc.example/v1?api-key=[redacted]&x=1 failed");
  EXPECT_EQ(tavrin::redact_for_display("Authorization: Bearer abc"), "Authorization: [redacted]");
  EXPECT_EQ(tavrin::redact_for_display("plain text"), "plain text");
}

TEST(RedactJsonInPlace, RedactsTextsAndSecretNamedMembers) {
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

}  // namespace
}  // namespace redact_test
