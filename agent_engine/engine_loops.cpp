/*
 * Runs one turn of each loop and turns whatever the scan or pass callback throws into data, so a
 * failed turn still yields a sleep time. A scan failure goes into the shared health record and
 * then to the event callback, while a monitor failure goes to the callback only.
 */
#include "agent_engine/engine_loops.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/redact.h"

namespace tavrin {

ScanHealth::ScanHealth()
    : record_(Json{{"phase", "idle"},
                   {"last_started", 0},
                   {"last_completed", 0},
                   {"last_error", ""},
                   {"candidates", 0},
                   {"submitted", 0}}) {}

Json ScanHealth::copy() const {
  std::lock_guard guard(lock_);
  return record_;
}

namespace {

std::string last_chars(const std::string& text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

}  // namespace

ScanFailure describe_scan_failure(const std::exception& error) {
  const std::string kind = kind_name_of(error);
  // Redacted before the cut to 300, so a secret split by the cut cannot slip past the redactor.
  const std::string text = redact_for_display(error.what());
  const std::string location = error_location(error);
  ScanFailure failure;
  failure.last_error = kind + ": " + text.substr(0, 300);
  failure.message = kind + ": " + text + " · at " + location;
  // We keep no call stacks; the description names the innermost point we know.
  const std::string traceback = "Scan failed with " + kind + ": " + text + "\n  at " + location;
  // The tail is kept because the location stands last: an overlong text loses its beginning, not
  // the location.
  failure.extra = Json{{"error_type", kind}, {"location", location}, {"traceback", last_chars(traceback, 4000)}};
  return failure;
}

double ScanLoop::cycle(double interval) {
  const double started = parts_.clock.monotonic();
  // Tested before settings are read; `interval` is ignored here, so a resume is noticed within
  // about 0.25 s.
  if (parts_.services_paused.load()) {
    return PAUSED_SLEEP_SECONDS;
  }
  try {
    // Read inside the try, so a throwing settings getter is reported like a failed scan.
    const bool analysis_paused = parts_.settings && parts_.settings().flag("engine_analysis_paused", false);
    if (!analysis_paused && parts_.scan) {
      parts_.scan();
    }
  } catch (const std::exception& error) {
    const ScanFailure failure = describe_scan_failure(error);
    // The lock is released before the event goes out, so a handler may read the record.
    parts_.health.update([&](Json& record) {
      record["phase"] = "error";
      record["last_error"] = failure.last_error;
    });
    if (parts_.event) {
      parts_.event("error", failure.message, std::nullopt, std::string("CITY"), failure.extra);
    }
  } catch (...) {
    parts_.health.update([](Json& record) {
      record["phase"] = "error";
      record["last_error"] = "RuntimeError: unknown failure";
    });
    if (parts_.event) {
      parts_.event("error", "RuntimeError: unknown failure · at unknown source", std::nullopt, std::string("CITY"),
                   Json{{"error_type", "RuntimeError"}, {"location", "unknown source"}, {"traceback", ""}});
    }
  }
  // With an interval of 5 s, a 2 s scan sleeps 3 s; a 6 s scan gives -1, raised to 0.05.
  return std::max(MINIMUM_SLEEP_SECONDS, interval - (parts_.clock.monotonic() - started));
}

double ExitMonitorLoop::cycle() {
  const double started = parts_.clock.monotonic();
  try {
    if (parts_.pass) {
      parts_.pass();
    }
  } catch (const std::exception& error) {
    // Only the error's kind is published, so its text needs no redaction here.
    if (parts_.event) {
      parts_.event("error", "Live position monitor: " + kind_name_of(error), std::nullopt, std::string("EXECUTION"),
                   Json::object());
    }
  } catch (...) {
    if (parts_.event) {
      parts_.event("error", "Live position monitor: RuntimeError", std::nullopt, std::string("EXECUTION"),
                   Json::object());
    }
  }
  return std::max(0.05, 1.0 - (parts_.clock.monotonic() - started));
}

}  // namespace tavrin
