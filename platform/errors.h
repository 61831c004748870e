// Error kinds with fixed names.
//
// Several user-facing texts embed the kind of a failure ("<Kind>: <message>",
// "Required evidence unavailable: <Kind>"), so every error we raise belongs to a kind
// whose name is fixed here, and foreign exceptions map onto the same table.
// Our errors also carry where they were made (`std::source_location`, captured by the
// constructor's default argument at the site that builds the error), so a failure report can
// say "at <file>:<line> in <function>".
// Plain values; thread-safe.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin {

enum class ErrorKind {
  Runtime,        // "RuntimeError": a generic failure
  Value,          // "ValueError": bad input, paper/preview/validation refusals
  Key,            // "KeyError": a required key is missing
  Type,           // "TypeError": a value of the wrong type
  Timeout,        // "TimeoutError"
  Connection,     // "ConnectionError": network or transport failures
  Http,           // "HTTPError": an outside service answered with an error status
  JsonDecode,     // "JSONDecodeError": a reply or file that is not JSON
  OS,             // "OSError": file-system failures
  ReviewStopped,  // "ReviewStopped": a review ends as waiting, not failed
  Execution,      // "ExecutionError": live execution refusals and failures
  Credential,     // "CredentialError": the secret store
};
// The outside services' own error types live in platform/provider_errors.h.

// The fixed name of a kind.
std::string_view kind_name(ErrorKind kind) noexcept;

// An error of a named kind carrying the user-facing message.
class TavrinError : public std::runtime_error {
 public:
  TavrinError(ErrorKind kind, const std::string& message,
              std::source_location where = std::source_location::current())
      : std::runtime_error(message), kind_(kind), where_(where) {}
  ErrorKind kind() const noexcept { return kind_; }
  // Where the error was made.
  const std::source_location& where() const noexcept { return where_; }

 private:
  ErrorKind kind_;
  std::source_location where_;
};

// Convenience kinds that callers catch by type.
class ValueError : public TavrinError {
 public:
  explicit ValueError(const std::string& message, std::source_location where = std::source_location::current())
      : TavrinError(ErrorKind::Value, message, where) {}
};

class RuntimeError : public TavrinError {
 public:
  explicit RuntimeError(const std::string& message, std::source_location where = std::source_location::current())
      : TavrinError(ErrorKind::Runtime, message, where) {}

 protected:
  // For errors of the runtime-error family that carry a kind name of their own.
  RuntimeError(ErrorKind kind, const std::string& message,
               std::source_location where = std::source_location::current())
      : TavrinError(kind, message, where) {}
};

// The kind name of any exception: ours by their kind, standard ones by the closest kind
// (std::invalid_argument and std::out_of_range read as ValueError, std::bad_alloc as
// MemoryError), everything else as RuntimeError.
std::string kind_name_of(const std::exception& error) noexcept;

// "<Kind>: <message>", the form many status texts use.
std::string describe(const std::exception& error);

// "<source file name>:<line> in <function>" of where one of our errors was made (the file's
// name without its folders), or "unknown source" for any other exception.
std::string error_location(const std::exception& error);

}  // namespace tavrin
