// An in-memory secret store with switches for the failures a real one shows: unreachable,
// a write that does not stick, a read-back that differs.
// Thread-safe: every method takes `mutex_`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.h"

namespace tavrin::kit {

class FakeSecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++reads;
    if (unreachable) {
      throw SecretStoreError("Cannot autolaunch D-Bus without X11 $DISPLAY");
    }
    const auto it = items_.find(key(service, account));
    if (it == items_.end()) {
      return std::nullopt;
    }
    return corrupt_reads ? it->second + " " : it->second;
  }
  void write(std::string_view service, std::string_view account, std::string_view, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++writes;
    if (unreachable || locked) {
      throw SecretStoreError("Cannot create an item in a locked collection");
    }
    items_[key(service, account)] = std::string(secret);
  }
  bool remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    return items_.erase(key(service, account)) > 0;
  }

  // The stored payload of the one item there is, or nothing.
  std::optional<std::string> only_payload() {
    std::lock_guard lock(mutex_);
    if (items_.size() != 1) {
      return std::nullopt;
    }
    return items_.begin()->second;
  }
  void put_raw(std::string_view service, std::string_view account, std::string payload) {
    std::lock_guard lock(mutex_);
    items_[key(service, account)] = std::move(payload);
  }

  // Switches (set before the calls they affect).
  bool unreachable = false;
  bool locked = false;
  bool corrupt_reads = false;
  int reads = 0;
  int writes = 0;

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

}  // namespace tavrin::kit
