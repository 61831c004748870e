// `ClaudeDecisionMaker`: a client that asks the language model for a final trade decision
// (BUY, WAIT or SKIP, a confidence and a short reason) from the analysis bots' reports, and
// `AIDecisionError`, the one error kind of its failures. An unusable reply fails with a text
// that says the trade is blocked.
//
// The engine keeps one as its member `claude`; the review path never consults it (the final
// decision is the rule-based one). The dashboard's connection test catches its error kind.
//
// Configuration is read from the environment at each call: ANTHROPIC_API_KEY (trimmed; empty:
// not configured), ANTHROPIC_MODEL (trimmed; empty or absent: the default model) and
// CLAUDE_REQUEST_TIMEOUT_SECONDS (whole seconds, at least 5; default 15). Requests go only to
// the Messages endpoint of claude_messages.h (fixed HTTPS host, TLS verified, loopback
// override for tests).
//
// Thread-safe: no state of its own; each call makes its own request through the shared
// (thread-safe) HTTP client.
#pragma once

#include <memory>
#include <string>

#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "trading_core/models.h"

namespace tavrin {

class AIDecisionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct AIDecision {
  Action action = Action::WAIT;
  double confidence = 0.0;  // 0..1
  std::string reason;       // at most 500 characters
};

// The evidence document (the user message of a decision), compact with non-ASCII escaped.
// `token` is the token record as JSON, or null: its fields are then null.
std::string decision_evidence(const Opportunity& opportunity, const ContextReport& context,
                              const SentimentReport& sentiment, const LevelReport& levels, const RiskDecision& risk,
                              const Json& token);

// The system text for the settings (`ai_entry_strictness`, `require_positive_momentum`).
std::string decision_system_text(const Json& settings);

// Reads the decision out of the reply's text: fences removed, the whole text or else the first
// "{" from the left that reads one whole JSON value, an object with a known action, the
// confidence clamped to 0..1, the reason cut to 500 characters. AIDecisionError "Claude
// returned an invalid decision (...); trade blocked" otherwise.
AIDecision parse_decision(const std::string& reply_text);

class ClaudeDecisionMaker {
 public:
  ClaudeDecisionMaker(const EnvStore& env, std::shared_ptr<HttpClient> http);

  bool configured() const;
  std::string model() const;
  // The decision time-out in whole seconds (at least 5); AIDecisionError "Claude request
  // failed: ValueError: ..." when the setting is not a whole number.
  int timeout_seconds() const;

  // `token` is the token record as JSON (or null), `settings` the settings (or null).
  AIDecision decide(const Opportunity& opportunity, const ContextReport& context, const SentimentReport& sentiment,
                    const LevelReport& levels, const RiskDecision& risk, const Json& token = nullptr,
                    const Json& settings = nullptr) const;
  // {ok, model, message "Claude API connection successful"}, or AIDecisionError.
  Json test() const;

 private:
  const EnvStore& env_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace tavrin
