// The credential store: the seven connection secrets in one item of the desktop's secret store
// per data folder, the ordinary connection values in the private "e.env" file, and the move of
// secrets still found in the environment files into the secret store.
//
// The item's account is the SHA-256 of the data root's resolved path (64 lower-case hex
// characters), so every data folder has its own item; its secret is the JSON text of one
// object mapping each stored secret's name to its text, keys sorted, written with ", " and
// ": " and non-ASCII escaped. Every write is read back and compared before anything relies on
// it; secrets are removed from the files only after that.
//
// A process whose system has no secret store is built with no store: `load` does nothing
// there, and saving a secret raises CredentialError; a secret is never written to a file
// instead. No message of this store contains a secret value.
//
// Thread-safety: `load` and `save` run under the store lock (re-entrant: `save` runs `load`),
// so two saves never interleave their secret-store and file writes. The store lock comes
// before the environment store's own lock and takes no other lock of ours.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tavrin {

class EnvStore;
class SecretStore;

// The environment names whose values live only in the secret store.
inline constexpr std::array<std::string_view, 7> SECRET_KEYS = {
    "HELIUS_API_KEY",    "SOLANA_RPC_URL",     "BIRDEYE_API_KEY",    "JUPITER_API_KEY",
    "ANTHROPIC_API_KEY", "PUMPPORTAL_API_KEY", "SOLANA_PRIVATE_KEY",
};
bool is_secret_key(std::string_view name) noexcept;

// The public mainnet RPC address (the executor's default endpoint). A legacy SOLANA_RPC_URL
// equal to it is no secret to move.
inline constexpr std::string_view PUBLIC_RPC_URL = "https://api.mainnet-beta.solana.com";
// The secret store's service name of our items.
inline constexpr std::string_view CREDENTIAL_SERVICE = "app.tavrin.connections";

// The credential store's error: a user-facing message, never a secret. Answered 503.
class CredentialError : public RuntimeError {
 public:
  explicit CredentialError(const std::string& message,
                           std::source_location where = std::source_location::current())
      : RuntimeError(ErrorKind::Credential, message, where) {}
};

inline constexpr std::string_view NO_STORE_TEXT =
    "Secure connection saving in this release requires macOS Keychain.";
inline constexpr std::string_view STORE_UNAVAILABLE_TEXT =
    "macOS Keychain is unavailable. Reinstall the current Tavrin build.";
inline constexpr std::string_view READ_FAILED_TEXT =
    "Could not unlock Tavrin connections in macOS Keychain. Unlock your login Keychain and try again.";
inline constexpr std::string_view PUT_FAILED_TEXT =
    "Connections were not confirmed in macOS Keychain. Unlock your login Keychain and try again.";
inline constexpr std::string_view CLEANUP_FAILED_TEXT =
    "Connections are protected in Keychain, but legacy file cleanup failed. Check folder permissions and restart "
    "Tavrin.";
inline constexpr std::string_view SAVE_FILES_FAILED_TEXT =
    "Could not finish saving connection preferences. Check folder permissions and try again.";

using SecretMap = std::map<std::string, std::string, std::less<>>;

// The sorted JSON text of a payload: {"A": "x", "B": "y"} with non-ASCII as \uXXXX.
std::string secret_payload_text(const SecretMap& secrets);

class DesktopCredentials {
 public:
  // `store` is null on a system without a secret store; it outlives this object.
  DesktopCredentials(SecretStore* store, EnvStore& env);
  DesktopCredentials(const DesktopCredentials&) = delete;
  DesktopCredentials& operator=(const DesktopCredentials&) = delete;

  // Moves secrets out of the environment files into the secret store, then puts the store's
  // secrets into the environment (replacing what is there). Raises CredentialError.
  void load(const std::filesystem::path& root);
  // Secrets into the secret store, ordinary values into "e.env", then every value into the
  // environment. Without secrets the secret store is not touched. Raises CredentialError;
  // a value holding a line break or NUL raises ValueError before anything is written.
  void save(const std::filesystem::path& root, const std::map<std::string, std::string>& values);

  // The item's account: SHA-256 hex of the resolved data root.
  static std::string _identity(const std::filesystem::path& root);
  // The stored payload; an absent item reads as empty.
  SecretMap _read(const std::filesystem::path& root);
  // Writes the payload and reads it back; a difference raises.
  void _put(const std::filesystem::path& root, const SecretMap& secrets);
  // Rewrites an environment file through a private temporary file ".tavrin-config-*" in its
  // folder: `set` values written quoted (replacing the name's line, else appended), lines of
  // `remove` dropped, every other line kept; the result replaces the file in one step, mode
  // 0600. Raises std::system_error (and std::invalid_argument for a value with a line break).
  static void _rewrite(const std::filesystem::path& file, const std::map<std::string, std::string>& set,
                       const std::set<std::string>& remove);

 private:
  SecretStore& _backend();
  void load_locked(const std::filesystem::path& root);

  SecretStore* store_;
  EnvStore& env_;
  std::recursive_mutex lock_;  // the store lock
};

}  // namespace tavrin
