// A loopback fake of the language model's Messages endpoint ("POST /v1/messages") and the
// reply shapes it answers with: a normal reply, a reply whose text sits in a code fence, an
// oversized reply, one cut at its token budget (stop_reason "max_tokens"), error statuses and
// slow replies. Point a client at it with TAVRIN_ANTHROPIC_URL = `base_url()`.
// Thread-safe as FakeService is.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kit/fake_service.h"
#include "platform/json.h"

namespace tavrin::kit {

// A Messages reply: one text block, the stop reason, id, model and usage.
Json messages_reply(const std::string& text, const std::string& stop_reason = "end_turn",
                    const std::string& model = "claude-test-model", const std::string& id = "msg_test_1");
// The verdict text an advisory reply carries.
std::string advisory_verdict(const std::string& recommendation, const std::string& reason,
                             const std::vector<std::string>& concerns = {});

class FakeMessages {
 public:
  FakeMessages();

  std::string base_url() const { return service_.base_url(); }
  FakeService& service() { return service_; }

  // Every request from now on is answered with `reply`.
  void answer(FakeReply reply);
  // The reply shapes.
  void normal(const std::string& text, const std::string& stop_reason = "end_turn");
  void fenced(const std::string& text, const std::string& language = "json");
  // A valid reply whose body is `bytes` long (padded inside the text's JSON string).
  void oversized(std::size_t bytes);
  void truncated(const std::string& partial_text);
  void error_status(int status, const std::string& body = R"({"type":"error","error":{"type":"overloaded_error"}})");
  void slow(std::chrono::milliseconds delay, const std::string& text);

  std::vector<RecordedRequest> requests() const { return service_.requests("/v1/messages"); }
  std::size_t count() const { return service_.count("/v1/messages"); }

 private:
  FakeService service_;
};

}  // namespace tavrin::kit
