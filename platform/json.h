// The JSON value types of the backend.
//
// Open mappings (events, settings, journal rows, API replies) are ordered JSON objects:
// insertion order is part of several file formats and of what the dashboard shows.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin {

using Json = nlohmann::ordered_json;

// Appends `key` to an object known not to hold it yet. `operator[]` first searches the ordered
// object's members for the key, and the rows built thousands of times a second (records,
// watcher rows, attention rows) would pay that search for every member.
inline void append_member(Json& object, std::string_view key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
}

}  // namespace tavrin
