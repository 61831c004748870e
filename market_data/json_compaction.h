// Trimming a JSON tree built member by member to the room a copy of it would take, in place.
//
// A tree built by adding members and items keeps the room its lists, objects and texts grew
// into (they grow by doubling); a copy takes only what each holds. Trimming gives the same
// sizes without copying the values: lists and texts are shrunk where they have spare room,
// and an object's members are moved into a list of exactly their count (a member's name is
// copied, as a copy would, since the names of an object's members cannot be moved).
//
// Not thread-safe: the caller owns the tree.
#pragma once

#include <utility>

#include "platform/json.h"

namespace tavrin {

inline void compact_json(Json& value) {
  if (value.is_object()) {
    Json::object_t& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) {
      compact_json(member.second);
    }
    if (members.capacity() > members.size()) {
      Json::object_t exact;
      exact.reserve(members.size());
      for (auto& member : members) {
        exact.emplace_back(member.first, std::move(member.second));
      }
      members.swap(exact);
    }
  } else if (value.is_array()) {
    Json::array_t& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      compact_json(item);
    }
    items.shrink_to_fit();
  } else if (value.is_string()) {
    value.get_ref<Json::string_t&>().shrink_to_fit();
  }
}

}  // namespace tavrin
