// A provider's list reply read one element at a time: a feed of thousands of rows of which
// the reader keeps a few never stands in memory as one tree (a profile row of five members is
// some 900 bytes of nodes, so a list of 5,000 was a tree of about 4 MB built and freed).
// Pure function; thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

// When `text` is a JSON list (blanks around it allowed), hands each of its elements to
// `each` in order, each read under the limits of `parse_outside_json`, and returns true.
// Returns false without calling `each` when the text holds another value (the caller reads
// it whole). A text that is not JSON within those limits raises JsonReadError, possibly
// after some elements were handed over. Defined beside the reader, in state_json.cpp.
bool read_outside_json_rows(std::string_view text, const std::function<void(Json row)>& each);

}  // namespace tavrin
