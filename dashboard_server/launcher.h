// The backend's entry: the private data folder, the seeded environment file, the removal of
// inherited connection values, the server log, the assembly and the loopback server; and the
// offline packaging self-test.
//
// Not thread-safe: runs once, on the main thread, before any other thread of ours exists
// (the self-test's assembly starts none).
#pragma once

#include <array>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace tavrin {

class EnvStore;

inline constexpr std::string_view SELF_TEST_TOKEN = "lantern-drift-marble-q";
inline constexpr std::string_view SELF_TEST_PASS =
    "PASS: portable backend, bundled frontend, isolated private storage and blank credentials";
inline constexpr std::string_view NETWORK_DISABLED = "Network disabled during packaging test";
inline constexpr int DEFAULT_PORT = 51874;

// Inherited values that only the private files and the Keychain may supply.
inline constexpr std::array<std::string_view, 14> INHERITED_NAMES_REMOVED = {
    "SOLANA_PUBLIC_KEY",       "SOLANA_PRIVATE_KEY",          "SOLANA_RPC_URL",      "PUMPPORTAL_API_KEY",
    "JUPITER_API_KEY",         "ANTHROPIC_API_KEY",           "HELIUS_API_KEY",      "HELIUS_WATCH_ADDRESS",
    "HELIUS_POLL_SECONDS",     "TAVRIN_HISTORY_PROVIDER",     "BIRDEYE_API_KEY",     "BIRDEYE_DAILY_REQUEST_LIMIT",
    "LIVE_TRADING_ENABLED",    "VOSTREL_PAPER_ONLY",
};

// What the build knows about where it runs from.
struct LaunchPaths {
  std::filesystem::path program;        // the running program file
  std::filesystem::path dev_resources;  // the backend's own files in a development run
  std::filesystem::path dev_frontend;   // the built interface folder of a development run
};

// What the first six start steps found.
struct PreparedStart {
  std::filesystem::path resources;
  std::filesystem::path data_root;
  std::filesystem::path interface_dir;
  bool packaged = false;
};

// Every outgoing call fails with ConnectionError "Network disabled during packaging test".
class OfflineHttpClient final : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest&) override { throw ConnectionError(std::string(NETWORK_DISABLED)); }
};

// Start steps 1 to 6: umask 077, resources and data folders (created, written back into
// TAVRIN_DATA_DIR, made the working directory), the interface folder, the removal of the
// inherited connection values, and "e.env" seeded when missing and set to 0600.
PreparedStart prepare_start(EnvStore& env, const LaunchPaths& paths);

// The seed of a missing "e.env": "default.e.env" of the resources folder, else two lines.
std::string env_seed(const std::filesystem::path& resources);

// The port to listen on: PORT as a whole number (default 51874); raises ValueError otherwise.
int listen_port(const EnvStore& env);

// The packaging self-test; prints the PASS line to `out` and returns 0, or names the failed
// check on `err` and returns 1.
int run_self_test(EnvStore& env, const PreparedStart& start, std::ostream& out, std::ostream& err);

// Normal start, steps 8 to 14; returns only when serving fails.
int run_server(EnvStore& env, const PreparedStart& start);

// `main`: "--self-test" anywhere among the arguments selects the self-test.
int backend_main(int argc, char** argv, const LaunchPaths& paths);

}  // namespace tavrin
