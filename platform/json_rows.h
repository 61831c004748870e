// A provider's list reply read one element at a time: a feed of thousands of rows of which
// the reader keeps a few never stands in memory as one tree (a profile row of five members is
// some 900 bytes of nodes, so a list of 5,000 was a tree of about 4 MB built and freed).
// Pure function; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace tavrin {

// When `text` is a JSON list (blanks around it allowed), hands each of its elements to
// `each` in order, each read under the limits of `parse_outside_json`, and returns true.
// Returns false without calling `each` when the text holds another value (the caller reads
// it whole). A text that is not JSON within those limits raises JsonReadError, possibly
// after some elements were handed over. Defined beside the reader, in state_json.cpp.
bool read_outside_json_rows(std::string_view text, const std::function<void(Json row)>& each);

// A member of the elements that `skim_outside_json_rows` builds: the whole value of the
// top-level member `name` or, with `inner`, only the value of the `inner` member of that value
// when it is an object (a reader of one field of a nested object builds no more than it).
// The names of one call's keys are distinct.
struct SkimKey {
  std::string_view name;
  std::optional<std::string_view> inner;
};

// An element of a list reply as `skim_outside_json_rows` hands it over.
struct SkimmedRow {
  std::string_view text;  // the element's own text, which `parse_outside_json` reads to its value
  bool object = false;
  // Per asked key, the value of that member of an object element (its last, when repeated);
  // absent when the element has no such member or is not an object. For a key with `inner`,
  // the value of the inner member of the last such member, absent when that last one is not
  // an object or lacks it.
  std::vector<std::optional<Json>> members;
};

// `read_outside_json_rows` for a reader that needs a few members of most rows and the whole
// of only some: the text is checked exactly as that function reads it (same refusals, same
// limits), but of each element only the values of the top-level members named in `keys` are
// built. The row handed to `each` lives until the next call.
bool skim_outside_json_rows(std::string_view text, std::span<const SkimKey> keys,
                            const std::function<void(const SkimmedRow& row)>& each);
bool skim_outside_json_rows(std::string_view text, std::span<const std::string_view> keys,
                            const std::function<void(const SkimmedRow& row)>& each);

// Where `skim_outside_json_rows_at` found rows: `shape` is the text's own value; for an
// object, `member` is the kind of the value of its last `key` member.
struct SkimmedRowsAt {
  enum class Shape { list, object, other };
  enum class Member { absent, list, null, other };
  Shape shape = Shape::other;
  Member member = Member::absent;
};

// `skim_outside_json_rows` of a reply that is a list, or of the list at the `key` member of a
// reply that is an object, read in one walk of the text and checked as `parse_outside_json`
// reads it. A list reply's rows go to `each`. In an object, every `key` member whose value is a
// list calls `restart` and then hands its rows to `each`: the rows are the last such member's,
// and they count only when the result says the last `key` member held a list.
SkimmedRowsAt skim_outside_json_rows_at(std::string_view text, std::string_view key, std::span<const SkimKey> keys,
                                        const std::function<void()>& restart,
                                        const std::function<void(const SkimmedRow& row)>& each);
SkimmedRowsAt skim_outside_json_rows_at(std::string_view text, std::string_view key,
                                        std::span<const std::string_view> keys, const std::function<void()>& restart,
                                        const std::function<void(const SkimmedRow& row)>& each);

}  // namespace tavrin
