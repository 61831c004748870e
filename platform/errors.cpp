/*
 * Names exceptions by kind and builds report texts from those names. A TavrinError supplies its
 * kind from its own field, while other exceptions are recognised by dynamic type, with a general
 * name for the rest. `describe` uses that result, whereas `error_location` needs the source
 * position that only a TavrinError carries.
 */
#include "platform/errors.h"

#include <new>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tavrin {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Key: return "KeyError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Timeout: return "TimeoutError";
    case ErrorKind::Connection: return "ConnectionError";
    case ErrorKind::Http: return "HTTPError";
    case ErrorKind::JsonDecode: return "JSONDecodeError";
    case ErrorKind::OS: return "OSError";
    case ErrorKind::ReviewStopped: return "ReviewStopped";
    case ErrorKind::Execution: return "ExecutionError";
    case ErrorKind::Credential: return "CredentialError";
  }
  // Reached only when `kind` holds a value that is none of the enumerators, such as one made by a
  // cast.
  return "RuntimeError";
}

std::string kind_name_of(const std::exception& error) noexcept {
  if (auto* ours = dynamic_cast<const TavrinError*>(&error)) {
    return std::string(kind_name(ours->kind()));
  }
  if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return "JSONDecodeError";
  }
  if (dynamic_cast<const nlohmann::json::type_error*>(&error)) {
    return "TypeError";
  }
  // The JSON library's out_of_range is unrelated to std::out_of_range, so a missing JSON key gives
  // KeyError while a failed `std::string::at` gives ValueError below.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&error)) {
    return "KeyError";
  }
  if (dynamic_cast<const std::invalid_argument*>(&error) || dynamic_cast<const std::out_of_range*>(&error) ||
      dynamic_cast<const std::domain_error*>(&error)) {
    return "ValueError";
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) {
    return "MemoryError";
  }
  // Also catches derived types such as std::filesystem::filesystem_error.
  if (dynamic_cast<const std::system_error*>(&error)) {
    return "OSError";
  }
  return "RuntimeError";
}

std::string describe(const std::exception& error) {
  return kind_name_of(error) + ": " + error.what();
}

std::string error_location(const std::exception& error) {
  const auto* ours = dynamic_cast<const TavrinError*>(&error);
  if (ours == nullptr || ours->where().line() == 0) {
    return "unknown source";
  }
  std::string_view file = ours->where().file_name();
  // Accepts both separators: "src/platform/a.cpp" becomes "a.cpp", and a name without one stays
  // whole.
  if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file) + ":" + std::to_string(ours->where().line()) + " in " + ours->where().function_name();
}

}  // namespace tavrin
