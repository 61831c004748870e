// The JSON value types of the backend.
//
// Open mappings (events, settings, journal rows, API replies) are ordered JSON objects:
// insertion order is part of several file formats and of what the dashboard shows.
#pragma once

#include <nlohmann/json.hpp>

namespace tavrin {

using Json = nlohmann::ordered_json;

}  // namespace tavrin
