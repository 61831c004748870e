// The JSON text form of the backend's state files and stored payloads.
//
// Written form: compact (no blanks after "," and ":"), ASCII only (everything outside
// printable ASCII as \u escapes, astral characters as surrogate pairs), reals in their
// shortest round-trip form with a ".0" on integral values ("1.0", "1e+16", "1e-05"), and
// non-finite reals as the bare tokens NaN, Infinity and -Infinity. The reader takes that
// form back (and any ordinary JSON), including those three tokens.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tavrin
