// The desktop's secret store: one password item per (service, account) pair in the user's
// login keyring, reached through the Secret Service (libsecret over the session bus).
//
// The interface is small on purpose: the credential store above it keeps its whole payload in
// one item, so it only ever reads, writes or deletes that item. A store that cannot be reached
// (no session bus, no Secret Service, a locked or missing login collection) raises
// SecretStoreError with the library's text; that text never contains the secret.
//
// Thread-safety: implementations are safe to call from many threads; each call is a complete
// round trip of its own. Calls block on the bus (they are never made under a component lock
// other than the credential store's own).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin {

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's secret, or nothing when no item exists.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item.
  virtual void write(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view secret) = 0;
  // Deletes the item; true when one existed.
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service store of the running desktop session. Building it never touches the bus;
// the first call does (and fails then when the bus or the service is missing).
std::unique_ptr<SecretStore> make_secret_service_store();

}  // namespace tavrin
