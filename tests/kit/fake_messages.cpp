/*
 * Shapes reply bodies and installs each as the newest "POST /v1/messages" route, so the last shape
 * chosen answers from then on. The shape methods all end in `answer`, and the constructor installs
 * a WAIT verdict so an unscripted fake still gives a well-formed reply.
 */
#include "kit/fake_messages.h"

#include <utility>

namespace tavrin::kit {

Json messages_reply(const std::string& text, const std::string& stop_reason, const std::string& model,
                    const std::string& id) {
  return Json{{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", Json::array({{{"type", "text"}, {"text", text}}})},
              {"stop_reason", stop_reason},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", 321}, {"output_tokens", 45}}}};
}

std::string advisory_verdict(const std::string& recommendation, const std::string& reason,
                             const std::vector<std::string>& concerns) {
  return Json{{"recommendation", recommendation}, {"reason", reason}, {"concerns", concerns}}.dump();
}

FakeMessages::FakeMessages() { normal(advisory_verdict("WAIT", "Flow is mixed", {"thin liquidity"})); }

void FakeMessages::answer(FakeReply reply) { service_.reply("POST", "/v1/messages", std::move(reply)); }

void FakeMessages::normal(const std::string& text, const std::string& stop_reason) {
  answer(FakeReply::json(messages_reply(text, stop_reason)));
}

void FakeMessages::fenced(const std::string& text, const std::string& language) {
  // The fences stand on lines of their own: "{}" becomes "```json", "{}" and "```".
  normal("```" + language + "\n" + text + "\n```");
}

void FakeMessages::oversized(std::size_t bytes) {
  // Measures the reply around an empty text. A space is one byte in JSON and needs no escape, so
  // with a 200-byte envelope a request for 1000 adds 800 spaces. A size below the envelope's
  // yields the bare envelope.
  const std::string empty_body = messages_reply("").dump();
  const std::size_t padding = bytes > empty_body.size() ? bytes - empty_body.size() : 0;
  answer(FakeReply::json(messages_reply(std::string(padding, ' '))));
}

void FakeMessages::truncated(const std::string& partial_text) { normal(partial_text, "max_tokens"); }

void FakeMessages::error_status(int status, const std::string& body) {
  answer(FakeReply::text(body, status, "application/json"));
}

void FakeMessages::slow(std::chrono::milliseconds delay, const std::string& text) {
  answer(FakeReply::json(messages_reply(text)).after(delay));
}

}  // namespace tavrin::kit
