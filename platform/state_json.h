// The JSON text form of the backend's state files and stored payloads.
//
// Written form: compact (no blanks after "," and ":"), ASCII only (everything outside
// printable ASCII as \u escapes, astral characters as surrogate pairs), reals in their
// shortest round-trip form with a ".0" on integral values ("1.0", "1e+16", "1e-05"), and
// non-finite reals as the bare tokens NaN, Infinity and -Infinity. The reader takes that
// form back (and any ordinary JSON), including those three tokens.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/json.h"

namespace tavrin {

struct StateJsonOptions {
  // When false, a NaN or infinite real fails the dump with a ValueError instead of being
  // written as a bare token (for payloads that must stay strict JSON).
  bool allow_nan = true;
};

// The written form of `value`. Strings that are not valid UTF-8 have each bad byte written
// as U+FFFD. Binary values, which have no JSON form, are written as the text of their bytes.
std::string dump_state_json(const Json& value, const StateJsonOptions& options = {});
// Appends the written form of `value` to `out` (for building large files piecewise).
void append_state_json(std::string& out, const Json& value, const StateJsonOptions& options = {});

// The written form of one real ("1.0", "0.1", "1e+16", "NaN", "-Infinity").
std::string format_real(double value);

// Reads one JSON value (surrounding blanks allowed, nothing after it). Raises a TavrinError
// of kind JsonDecode naming the position on malformed text, invalid UTF-8, raw control
// characters in strings or nesting deeper than 512 levels. Integers read as integers
// (beyond 64 bits as reals), numbers with a point or exponent as reals.
Json parse_state_json(std::string_view text);

// Limits on a text that comes from outside (a request body, a provider's reply, a stream
// message). Any object is read in time linear in its size: members are appended in order
// and a repeated key is found through an index, never by a search of the members so far.
struct JsonReadLimits {
  int max_depth = 512;
  // Members of any one object; 0 means no limit.
  std::size_t max_members = 0;
  // Whether the bare tokens NaN, Infinity and -Infinity are read (our own files write them).
  bool allow_nan_tokens = true;
};

// The member limit on outside input: far above any real request or provider object, and low
// enough that a reader who walks an object member by member stays fast.
inline constexpr std::size_t OUTSIDE_JSON_MAX_MEMBERS = 10000;

// A text that is not JSON within the limits; `position` is the offset where reading stopped.
class JsonReadError : public TavrinError {
 public:
  JsonReadError(const std::string& message, std::size_t position)
      : TavrinError(ErrorKind::JsonDecode, message), position_(position) {}
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

// `parse_state_json` under `limits`; raises JsonReadError. An object with more members than
// the limit fails with "Too many members".
Json parse_json(std::string_view text, const JsonReadLimits& limits);

// The limits of outside input: depth 512, OUTSIDE_JSON_MAX_MEMBERS members, and strict JSON
// (no NaN or Infinity tokens).
Json parse_outside_json(std::string_view text);

}  // namespace tavrin
