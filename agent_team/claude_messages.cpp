/*
 * Prepares what a request to the Messages endpoint needs and reads the text out of its reply. The
 * key, the model and the address are looked up in the environment store at each call, so a changed
 * setting applies to the next request. An address override counts only when loopback_url finds a
 * loopback host in it; otherwise messages_url raises, and a caller gets no address to send the key
 * to.
 */
#include "agent_team/claude_messages.h"

#include <cctype>

#include "platform/errors.h"
#include "platform/json_text.h"

namespace tavrin {

namespace {

bool dotted_loopback(std::string_view host) {
  // Four decimal parts of at most three digits, each at most 255, the first 127.
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = host.find('.', at);
    const std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // Three digits keep the value at or below 999, so the int cannot overflow before the range
    // test.
    if (part.empty() || part.size() > 3) {
      return false;
    }
    int value = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      break;
    }
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::string claude_api_key(const EnvStore& env) {
  const auto value = env.get("ANTHROPIC_API_KEY");
  return value ? std::string(trim_blanks(*value)) : std::string();
}

std::string claude_model(const EnvStore& env) {
  const auto value = env.get("ANTHROPIC_MODEL");
  const std::string model = value ? std::string(trim_blanks(*value)) : std::string();
  return model.empty() ? std::string(DEFAULT_MODEL) : model;
}

bool loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // With a user part the host would follow the '@', which the split below does not handle, so such
  // an address is refused outright.
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return false;
  }
  std::string_view host;
  std::string_view port;
  // An IPv6 host contains colons itself, so it is taken from between the brackets, and only a port
  // may follow the closing one.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  const std::string lowered = lower_ascii(host);
  return lowered == "localhost" || lowered == "::1" || dotted_loopback(lowered);
}

std::string messages_url(const EnvStore& env) {
  const std::string base = endpoint(env, ANTHROPIC_URL_SETTING, "");
  if (base.empty()) {
    return std::string(ANTHROPIC_DEFAULT_URL) + std::string(MESSAGES_PATH);
  }
  if (!loopback_url(base)) {
    throw ValueError("Claude endpoint override must be a loopback address");
  }
  return base + std::string(MESSAGES_PATH);
}

HeaderList messages_headers(const std::string& key) {
  return {{"content-type", "application/json"}, {"x-api-key", key}, {"anthropic-version", std::string(ANTHROPIC_VERSION)}};
}

std::string reply_text(const Json& reply) {
  std::string text;
  const Json* content = find_member(reply, "content");
  if (content == nullptr || !content->is_array()) {
    return text;
  }
  // Entries of another type, or whose text is not a string, are skipped, so a reply without usable
  // text gives an empty string rather than an error.
  for (const Json& entry : *content) {
    if (!entry.is_object() || entry.value("type", Json()) != "text") {
      continue;
    }
    const Json* part = find_member(entry, "text");
    if (part != nullptr && part->is_string()) {
      text += part->get_ref<const std::string&>();
    }
  }
  return text;
}

}  // namespace tavrin
