// The assembled application with a chosen secret store (a fake or the real Secret Service),
// a test wallet and helpers to read what landed on disk. Builds the application lazily so a
// test can seed "e.env", ".env" or the store first.
#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard_server/app.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/wallet_keys.h"
#include "kit/fake_service.h"
#include "kit/interface_folder.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "platform/secret_store.h"
#include "platform/solana.h"

namespace tavrin::kit {

// A wallet from a fixed seed byte: its 64-byte secret in both written forms and its address.
struct TestWallet {
  std::string base58_secret;
  std::string array_secret;
  std::string public_key;

  explicit TestWallet(unsigned char seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    const solana::Keypair pair = solana::Keypair::from_seed(seed);
    base58_secret = pair.secret_base58();
    public_key = pair.public_key_base58();
    array_secret = pair.secret_json();
  }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every byte under the data folder, for "found nowhere else" checks.
inline std::string all_files_text(const std::filesystem::path& root) {
  std::string out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out += read_text(entry.path());
    }
  }
  return out;
}

struct ConnectionsApp {
  InterfaceFolder folder;
  TestRuntime rt;
  std::shared_ptr<SecretStore> store;
  std::optional<Application> app;

  explicit ConnectionsApp(std::shared_ptr<SecretStore> secret_store) : store(std::move(secret_store)) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const char* name : {"TAVRIN_DEXSCREENER_URL", "TAVRIN_COINGECKO_URL", "TAVRIN_PUMP_LAUNCHPAD_URL",
                             "TAVRIN_GECKOTERMINAL_URL", "TAVRIN_BIRDEYE_URL", "TAVRIN_JUPITER_URL",
                             "TAVRIN_ANTHROPIC_URL"}) {
      rt.env().set(name, nowhere);
    }
  }

  Application& build() {
    if (!app) {
      app.emplace(rt.runtime(), AppOptions{folder.root(), nullptr, store});
    }
    return *app;
  }

  web::Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    web::Request request = web_request(method, path, body);
    return kit::call(build().router(), std::move(request));
  }
  web::Reply post(const std::string& path, const Json& body) { return call("POST", path, body.dump()); }

  std::filesystem::path env_file() const { return rt.root() / "e.env"; }
};

}  // namespace tavrin::kit
