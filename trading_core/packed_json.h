// Packed JSON values: a value's compact JSON text, held as a JSON binary value.
//
// A JSON tree costs about three times its text (every member, text and nested mapping is its
// own block); a value kept on thousands of token records for long and read seldom (the setup
// watch's row on each token) is kept as its text instead. Writing a record as text copies the
// packed text as it is, so the record's text form costs less than with the tree; only a reader
// that needs the value itself (the record's JSON tree, one member read alone) parses it.
// Binary values never come from JSON text, so a binary value among a token record's untyped
// fields is always a packed one, and every JSON form of the record (`to_json`,
// `append_json_text`, `json_member`) shows the value it packs.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

// `value` packed: its compact text as `dump()` writes it. A value holding a text that is not
// valid UTF-8 stays as it is: the record's text forms replace such bytes, so its packed text
// would not read back as the same value.
inline Json pack_json(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::type_error&) {
    return value;
  }
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

// The packed text of `value`; empty when `value` is not packed.
inline std::string_view packed_text(const Json& value) {
  if (!value.is_binary()) {
    return {};
  }
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The value `packed` holds when it is packed, else `packed` itself; an unpacked value is
// written into `scratch`, and the result is valid while `packed` and `scratch` are.
inline const Json& unpacked_json(const Json& packed, Json& scratch) {
  if (!packed.is_binary()) {
    return packed;
  }
  scratch = Json::parse(packed_text(packed));
  return scratch;
}

}  // namespace tavrin
