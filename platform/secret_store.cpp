/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls, each item
 * addressed by a service and account pair under one shared schema. The store holds no state
 * between calls, so every read asks the service again. A failed call surfaces as SecretStoreError,
 * while a missing item is an ordinary result.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <string>

namespace tavrin {

namespace {

// Items are found by these two attributes and the schema's name, which keeps our items apart
// from other programs' items with attributes of the same names.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    // Zeroed first, so the attribute after "account" has a null name, which ends the list for
    // libsecret.
    SecretSchema built{};
    built.name = "app.tavrin.Connections";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &value;
}

// Raises the library's error text (it names paths and collections, never the secret).
[[noreturn]] void raise(GError* error, const char* what) {
  // Takes ownership of `error`: its message is copied before the free. With a null `error` the
  // text is `what` alone.
  std::string text = what;
  if (error != nullptr) {
    text += ": ";
    text += error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
  }
  throw SecretStoreError(text);
}

class SecretServiceStore final : public SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    // The C calls need zero-terminated text, which a string_view does not promise.
    const std::string s(service);
    const std::string a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) {
        secret_password_free(secret);
      }
      raise(error, "Secret Service lookup failed");
    }
    // No error and no secret means that no item matches; this test must follow the error check.
    if (secret == nullptr) {
      return std::nullopt;
    }
    std::string out(secret);
    // Wipes the library's copy before it is freed.
    secret_password_free(secret);
    return out;
  }

  void write(std::string_view service, std::string_view account, std::string_view label,
             std::string_view secret) override {
    const std::string s(service);
    const std::string a(account);
    const std::string l(label);
    const std::string value(secret);
    GError* error = nullptr;
    // An item with the same service and account is replaced, not duplicated.
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(),
                                                       value.c_str(), nullptr, &error, "service", s.c_str(),
                                                       "account", a.c_str(), nullptr);
    if (error != nullptr || !stored) {
      raise(error, "Secret Service store failed");
    }
  }

  bool remove(std::string_view service, std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) {
      raise(error, "Secret Service delete failed");
    }
    // False without an error means there was nothing to remove.
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace tavrin
