// Redaction of secrets from texts that may be logged or shown: error texts of outside
// services, provider replies, URLs with keys in their query.
//
// The building blocks replace known secret values (and their percent- and form-encoded
// forms) and the values of secret-looking query parameters with "[redacted]". Components
// with their own, stricter wording rules build on these.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace tavrin {

inline constexpr std::string_view REDACTED = "[redacted]";

// Replaces every occurrence of each secret (trimmed; blank ones are ignored), and of its
// percent-encoded and form-encoded forms, with "[redacted]". Longer secrets go first, so a
// secret that contains another is replaced whole.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Replaces the values of query parameters whose names mark a secret ("api-key", "api_key",
// "apikey", "key", "token", "access_token", "secret", "private_key", ... in any case) with
// "[redacted]"; the name and "=" stay. Works on URLs and on texts that contain URLs.
std::string redact_query_values(std::string_view text);

// The values of the secret-looking query parameters of a URL (as written and percent-decoded),
// so they can also be removed where a reply echoes them without their names.
std::vector<std::string> secret_query_values(std::string_view url);

// Both of the above: secrets first, then query values.
std::string redact(std::string_view text, const std::vector<std::string>& secrets = {});

// Whole-value redaction of labelled secrets. Ignoring case, every value that follows one of
// the labels api key, private key (each with "_", "-", a blank or nothing between the words),
// secret or authorization, an optional closing quote (a quoted JSON key), optional blanks, ":"
// or "=" and optional blanks becomes "[redacted]"; the label and the separator stay. A value
// runs to the next blank, "," or ";"; a quoted value runs to its closing quote and keeps its
// quotes; an authorization scheme word ("Bearer", "Basic", "Token", "Digest") is redacted
// together with the credential that follows it:
//   "Authorization: Bearer abc"  -> "Authorization: [redacted]"
//   "{\"api_key\": \"x\"}"       -> "{\"api_key\": \"[redacted]\"}"
// A scanner without shared state: callers on many threads never wait on each other.
std::string redact_labeled_values(std::string_view text);

// Every web address that begins "http://" or "https://" (any case), up to the next blank or
// ";", becomes "[URL omitted]".
std::string omit_urls(std::string_view text);

// The form of a text for the server log: addresses omitted, then labelled values redacted.
std::string redact_for_log(std::string_view text);

// The form of a text that is published (dashboard events, the activity ledger, status texts):
// secret query values and labelled values redacted; addresses otherwise stay readable.
std::string redact_for_display(std::string_view text);

// Applies `redact_for_display` to every text inside `value` (keys stay), and replaces the
// whole value of every member whose key itself names a secret (a label above, "password",
// "token" or a name ending "_token") with "[redacted]" unless it is null, a boolean or a
// container.
void redact_json_in_place(Json& value);

// Percent-encoding of a text for a URL path segment or query value (unreserved characters
// stay, everything else becomes %XX).
std::string url_encode(std::string_view text);

}  // namespace tavrin
