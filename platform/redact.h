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

// Percent-encoding of a text for a URL path segment or query value (unreserved characters
// stay, everything else becomes %XX).
std::string url_encode(std::string_view text);

}  // namespace tavrin
