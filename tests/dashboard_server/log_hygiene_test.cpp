// What a caller can make the backend write to "server.log": every value from a request lands
// on one line, with no control character that could forge a line or drive a terminal, and a
// static lookup the file system refuses is a plain 404 that logs nothing.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "dashboard_server/frontend.h"
#include "dashboard_server/server_log.h"
#include "kit/interface_folder.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "platform/clock.h"
#include "platform/env_store.h"

namespace tavrin {
namespace log_hygiene_test {
namespace {

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LoggedShell {
  kit::TestRuntime rt;
  kit::InterfaceFolder folder;
  ManualClock clock;
  EnvStore env;
  std::shared_ptr<spdlog::logger> log = open_server_log(rt.root());
  FrontendApp app{clock, env, folder.root(), log};

  std::string logged() {
    log->flush();
    return read(rt.root() / "server.log");
  }
};

TEST(LogHygiene, StaticLookupsTheFileSystemRefusesAreNotFoundAndLogNothing) {
  LoggedShell shell;
  for (const std::string& path : {"/static/" + std::string(5000, 'a') + "\nForged line: admin logged in",
                                 "/static/react/" + std::string(300, 'b') + "/app.js"}) {
    const web::Reply reply = kit::call(shell.app.router(), kit::web_request("GET", path));
    EXPECT_EQ(reply.status, 404) << path.substr(0, 40);
  }
  EXPECT_EQ(shell.logged(), "");
}

TEST(LogHygiene, RequestValuesReachTheLogOnOneLine) {
  LoggedShell shell;
  shell.app.router().get("(?s)/api/fails/.*", [](const web::Request&) -> web::Reply {
    throw std::runtime_error("bad\rvalue");
  });
  auto report = kit::web_request(
      "POST", "/api/client-error",
      R"({"message":"a\u001b[31mred\u0085next\u2028forged\u2029x\u0007","component":"C\tD"})");
  report.remote_addr = "127.0.0.1";
  EXPECT_EQ(kit::call(shell.app.router(), report).status, 200);
  EXPECT_EQ(kit::call(shell.app.router(), kit::web_request("GET", "/api/fails/x\nForged: line\x1b[2J")).status, 500);

  const std::string text = shell.logged();
  EXPECT_EQ(text,
            "Tavrin display error: a\\x1b[31mred\\u0085next\\u2028forged\\u2029x\\x07 | C D\n"
            "Unhandled failure on GET /api/fails/x Forged: line\\x1b[2J: bad value\n");
}

}  // namespace
}  // namespace log_hygiene_test
}  // namespace tavrin
