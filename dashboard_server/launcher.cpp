#include "dashboard_server/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "dashboard_server/app.h"
#include "dashboard_server/cache_cleanup.h"
#include "dashboard_server/env_files.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/process_heap.h"
#include "dashboard_server/server_log.h"
#include "dashboard_server/storage_maintenance.h"
#include "dashboard_server/web_server.h"
#include "execution_and_paper/executor.h"
#include "market_data/price_store.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/runtime.h"
#include "platform/secret_store.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// The environment store and the real process environment, kept alike for the variables the
// launcher writes (libraries and child processes read the latter).
void set_variable(EnvStore& env, std::string_view name, const std::string& value) {
  env.set(name, value);
  ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

void unset_variable(EnvStore& env, std::string_view name) {
  env.unset(name);
  ::unsetenv(std::string(name).c_str());
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path), error);
  return error ? fs::absolute(path) : out;
}

fs::path make_temp_root() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-self-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "Cannot create the self-test folder");
  }
  return pattern;
}

web::Request self_test_request(std::string method, std::string path, int port, bool with_cookie) {
  web::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.remote_addr = "127.0.0.1";
  request.local_host = "127.0.0.1";
  request.local_port = port;
  request.headers.emplace("Host", "127.0.0.1:" + std::to_string(port));
  if (with_cookie) {
    request.cookies[std::string(SESSION_COOKIE)] = std::string(SELF_TEST_TOKEN);
  }
  return request;
}

constexpr std::array<std::string_view, 11> SELF_TEST_STATIC_FILES = {
    "react/app.js",          "react/app.css",          "zelvan-adapter.js",       "zelvan-scene.js",
    "zelvan-office-art.js",  "lightweight-charts.js",  "fonts/Rajdhani-Regular.ttf", "sounds/tavrin-buy.mp3",
    "sounds/tavrin-sell.mp3", "sounds/prioritizing.mp3", "sounds/update.mp3",
};

}  // namespace

std::string env_seed(const fs::path& resources) {
  const fs::path bundled = resources / "default.e.env";
  std::error_code error;
  if (fs::is_regular_file(bundled, error)) {
    std::ifstream in(bundled, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  return "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\n";
}

int listen_port(const EnvStore& env) {
  const std::string text = env.get_or("PORT", std::to_string(DEFAULT_PORT));
  size_t used = 0;
  int port = 0;
  try {
    port = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || port < 1 || port > 65535) {
    throw ValueError("PORT must be a whole number from 1 to 65535, not \"" + text + "\"");
  }
  return port;
}

PreparedStart prepare_start(EnvStore& env, const LaunchPaths& paths) {
  PreparedStart start;
  // 1. Everything the backend creates is private to the user.
  ::umask(077);

  // 2. A packaged program lies in the bundle's "backend" folder.
  const fs::path program_dir = resolved(paths.program).parent_path();
  start.packaged = program_dir.filename() == "backend";
  start.resources = start.packaged ? program_dir.parent_path() : resolved(paths.dev_resources);

  // 3. The data folder.
  start.data_root = resolved(resolve_data_root(env).root);
  fs::create_directories(start.data_root);
  set_variable(env, "TAVRIN_DATA_DIR", start.data_root.string());
  fs::current_path(start.data_root);

  // 4. The interface folder: the bundle's own replaces any inherited value; a development
  // run keeps an inherited one.
  std::error_code error;
  if (start.packaged) {
    const fs::path bundled = start.resources / "frontend";
    start.interface_dir =
        fs::is_regular_file(bundled / "templates" / "index.html", error) ? bundled : start.resources;
    set_variable(env, "VOSTREL_FRONTEND_DIR", start.interface_dir.string());
  } else {
    start.interface_dir = resolved(paths.dev_frontend);
    if (!env.contains("VOSTREL_FRONTEND_DIR")) {
      set_variable(env, "VOSTREL_FRONTEND_DIR", start.interface_dir.string());
    } else {
      start.interface_dir = resolved(env.get_or("VOSTREL_FRONTEND_DIR", ""));
    }
  }

  // 5. Connection values come only from the private files and the Keychain.
  for (auto name : INHERITED_NAMES_REMOVED) {
    unset_variable(env, name);
  }

  // 6. The private environment file.
  const fs::path env_file = start.data_root / "e.env";
  if (!fs::exists(fs::symlink_status(env_file, error))) {
    write_private_file(env_file, env_seed(start.resources));
  }
  ::chmod(env_file.c_str(), 0600);
  // A kill between a temporary write and its rename left the temporary file: nothing else
  // ever removes it.
  remove_private_write_leftovers(env_file);
  remove_private_write_leftovers(start.data_root / ".env");
  remove_state_write_leftovers(start.data_root / "data");
  // Likewise a compaction killed part way leaves its copy (as large as the cache) beside it.
  remove_compaction_leftovers(start.data_root / "data" / PRICE_DB_FILE);
  return start;
}

int run_self_test(EnvStore& env, const PreparedStart& start, std::ostream& out, std::ostream& err) {
  set_variable(env, "TAVRIN_PACKAGING_SELF_TEST", "1");
  const fs::path temp = make_temp_root();
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{temp};

  try {
    write_private_file(temp / "e.env", "LIVE_TRADING_ENABLED=false\n");
    set_variable(env, "TAVRIN_DATA_DIR", temp.string());
    set_variable(env, "TAVRIN_DESKTOP_TOKEN", std::string(SELF_TEST_TOKEN));
    // Every outgoing connection of the assembled objects goes through this factory.
    const SystemClock clock;
    Runtime runtime(clock, env, [] { return std::make_shared<OfflineHttpClient>(); }, temp);
    Application app(runtime, AppOptions{start.interface_dir, nullptr});
    app.install_storage_maintenance(free_space_of, false);
    const web::Router& router = app.router();
    const int port = DEFAULT_PORT;

    auto call = [&](const std::string& method, const std::string& path, bool cookie, std::string body = {}) {
      web::Request request = self_test_request(method, path, port, cookie);
      request.body = std::move(body);
      return router.dispatch(request);
    };
    auto failed = [&](const std::string& what) {
      err << "Self-test failed: " << what << "\n";
      return 1;
    };
    auto page = [&](const std::string& method, const std::string& path, bool cookie, int status) -> std::optional<std::string> {
      const web::Reply reply = call(method, path, cookie);
      if (reply.status != status) {
        return method + " " + path + " answered " + std::to_string(reply.status);
      }
      return std::nullopt;
    };

    // 1. The session guard is in force.
    if (auto failure = page("GET", "/", false, 403)) {
      return failed(*failure + " without the session cookie (expected 403)");
    }
    // 2-3. Pages, with the cookie from now on.
    for (const std::string path : {"/", "/classic", "/ecosystem"}) {
      const web::Reply reply = call("GET", path, true);
      if (reply.status != 200) {
        return failed("GET " + path + " answered " + std::to_string(reply.status));
      }
      if (reply.body.find("/static/react/app.js") == std::string::npos) {
        return failed("GET " + path + " does not load /static/react/app.js");
      }
    }
    // 4. The interface files.
    for (auto file : SELF_TEST_STATIC_FILES) {
      const web::Reply reply = call("GET", "/static/" + std::string(file), true);
      if (reply.status != 200) {
        return failed("static file " + std::string(file) + " answered " + std::to_string(reply.status));
      }
    }
    // 5-6. Guided setup.
    for (const std::string path : {"/api/setup", "/setup", "/static/react/tavrin-setup.js",
                                   "/static/react/tavrin-setup.css"}) {
      if (auto failure = page("GET", path, true, 200)) {
        return failed(*failure);
      }
    }
    // 7. The dashboard state and the storage status.
    for (const std::string path : {"/api/state", "/api/storage"}) {
      if (auto failure = page("GET", path, true, 200)) {
        return failed(*failure);
      }
    }
    // 8. The boot id.
    {
      const web::Reply reply = call("GET", "/api/client-session", true);
      const std::optional<Json> body = reply.json_body();
      const Json boot = body && body->is_object() ? body->value("boot_id", Json()) : Json();
      if (reply.status != 200 || !boot.is_string() || boot.get<std::string>().empty()) {
        return failed("GET /api/client-session answered " + std::to_string(reply.status) + " without a boot id");
      }
    }
    // 9. The interface folder found at start.
    for (const char* file : {"static/react/app.js", "static/fonts/Rajdhani-Regular.ttf"}) {
      std::error_code error;
      if (!fs::is_regular_file(start.interface_dir / file, error)) {
        return failed("interface folder " + start.interface_dir.string() + " lacks " + file);
      }
    }
    // 10. Blank credentials.
    if (app.executor().enabled() || !env.get_or("SOLANA_PRIVATE_KEY", "").empty()) {
      return failed("the live executor is enabled or holds a private key");
    }
    // 11. A preference change goes through the settings routes.
    {
      const web::Reply reply = call("POST", "/api/preferences", true, R"({"display_name": "Package test"})");
      if (reply.status != 200) {
        return failed("POST /api/preferences answered " + std::to_string(reply.status));
      }
    }
    // 12. The settings record reached the temporary folder: written by the preference change
    // above, not by a save of the self-test's own.
    std::error_code error;
    if (!fs::is_regular_file(temp / "data" / "settings.json", error)) {
      return failed("data/settings.json was not written in the temporary folder");
    }
    // Every hook point of a built part is wired.
    if (!app.unwired().empty()) {
      std::string names;
      for (const std::string& name : app.unwired()) {
        names += (names.empty() ? "" : ", ") + name;
      }
      return failed("the assembly left hooks unset: " + names);
    }
  } catch (const std::exception& failure) {
    err << "Self-test failed: " << failure.what() << "\n";
    return 1;
  }
  out << SELF_TEST_PASS << "\n";
  out.flush();
  return 0;
}

int run_server(EnvStore& env, const PreparedStart& start) {
  // A bad PORT stops the start before anything is written.
  const int port = listen_port(env);
  // 8.
  set_variable(env, "HOST", "127.0.0.1");
  std::cout << "Tavrin dashboard: http://127.0.0.1:" << port << "/  (data folder " << start.data_root.string()
            << ")" << std::endl;
  // 9. From here on the standard streams go to "server.log".
  std::shared_ptr<spdlog::logger> log = configure_logs(start.data_root);
  log->info("Heap: {}", heap_summary());
  try {
    SystemClock clock;
    Runtime runtime(clock, env, curl_http_factory(env), start.data_root);
    // 10.
    Application app(runtime, AppOptions{start.interface_dir, log, make_secret_service_store()});
    // The serving backend never accepts the self-test's built-in token.
    app.web().refuse_token(std::string(SELF_TEST_TOKEN));
    // 11. Storage maintenance: routes, hooks, entry guards and its cleanup thread.
    app.install_storage_maintenance(free_space_of, true);
    // 12-13. A start never resumes automatic trading.
    app.settings().set("bot_enabled", false);
    app.startup();
    // 14.
    WebServer server(app.router(), "127.0.0.1", port);
    if (!server.bind()) {
      log->error("Cannot listen on 127.0.0.1:{}", port);
      return 1;
    }
    log->info("Serving the dashboard on http://127.0.0.1:{}/", port);
    return server.serve() ? 0 : 1;
  } catch (const std::exception& failure) {
    log->error("Backend start failed: {}", failure.what());
    return 1;
  }
}

int backend_main(int argc, char** argv, const LaunchPaths& paths) {
  bool self_test = false;
  for (int i = 1; i < argc; ++i) {
    self_test = self_test || std::string_view(argv[i]) == "--self-test";
  }
  // The process's one environment store, seeded from the real environment; every component
  // reads and changes variables through it from here on.
  EnvStore env(EnvStore::from_process());
  try {
    const PreparedStart start = prepare_start(env, paths);
    if (self_test) {
      // Standard output carries the verdict alone (a packaging script reads it); what the
      // assembled objects log meanwhile, a slow state on a busy machine say, goes beside the
      // failures on standard error.
      spdlog::set_default_logger(
          std::make_shared<spdlog::logger>("self-test", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
      return run_self_test(env, start, std::cout, std::cerr);
    }
    return run_server(env, start);
  } catch (const std::exception& failure) {
    std::cerr << "Tavrin backend could not start: " << failure.what() << std::endl;
    return 1;
  }
}

}  // namespace tavrin
