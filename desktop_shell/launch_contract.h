// The desktop application's side of the launch contract with `tavrin-server`, and the texts
// and limits of the launch: the port, the readiness route and its header, the session cookie,
// the poll cadence and the quit wait. The backend keeps its own copies of the shared names
// (dashboard_server/frontend.h); a test holds the two alike.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace tavrin::shell {

inline constexpr int DEFAULT_PORT = 51874;
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
inline constexpr std::string_view READY_PATH = "/desktop-ready";
inline constexpr std::string_view LAUNCH_HEADER = "X-Tavrin-Launch";
inline constexpr std::string_view SESSION_COOKIE = "tavrin_desktop_session";

// Readiness: a check every 0.6 s, each with a 0.4 s time-out, at most 200 counted checks.
inline constexpr double POLL_INTERVAL_SECONDS = 0.6;
inline constexpr double READY_TIMEOUT_SECONDS = 0.4;
inline constexpr long long MAX_READY_CHECKS = 200;
inline constexpr double DASHBOARD_LOAD_TIMEOUT_SECONDS = 60.0;

// Quit: SIGTERM, then up to one second of 25 ms looks before SIGKILL.
inline constexpr std::chrono::milliseconds QUIT_GRACE{1000};
inline constexpr std::chrono::milliseconds QUIT_CHECK{25};

// The child's launch variables, in the order they are set.
inline constexpr std::string_view FRONTEND_DIR_VARIABLE = "VOSTREL_FRONTEND_DIR";
inline constexpr std::string_view DATA_DIR_VARIABLE = "TAVRIN_DATA_DIR";
inline constexpr std::string_view DESKTOP_TOKEN_VARIABLE = "TAVRIN_DESKTOP_TOKEN";
inline constexpr std::string_view SHORT_TOKEN_VARIABLE = "TAV_DESKTOP_TOKEN";
inline constexpr std::string_view PARENT_PID_VARIABLE = "TAVRIN_PARENT_PID";
// Never inherited by the child: live trading is switched by the private files only.
inline constexpr std::array<std::string_view, 2> CHILD_VARIABLES_REMOVED = {"LIVE_TRADING_ENABLED",
                                                                            "VOSTREL_PAPER_ONLY"};

// What the resource folder holds.
inline constexpr std::string_view INTERFACE_FOLDER = "frontend";
inline constexpr std::string_view BACKEND_PROGRAM = "backend/tavrin-server";
inline constexpr std::string_view ENV_SEED_FILE = "default.e.env";
inline constexpr std::string_view ENV_FILE = "e.env";
inline constexpr std::string_view LOG_FILE = "server.log";
inline constexpr std::string_view ENV_FALLBACK = "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\n";

// The interface files the dashboard cannot run without, tested in this order.
inline constexpr std::array<std::string_view, 12> REQUIRED_INTERFACE_FILES = {
    "templates/react.html",
    "static/react/app.js",
    "static/react/app.css",
    "static/zelvan-adapter.js",
    "static/zelvan-scene.js",
    "static/zelvan-office-art.js",
    "static/lightweight-charts.js",
    "static/fonts/Rajdhani-Regular.ttf",
    "static/sounds/tavrin-buy.mp3",
    "static/sounds/tavrin-sell.mp3",
    "static/sounds/prioritizing.mp3",
    "static/sounds/update.mp3",
};

// Status page texts.
inline constexpr std::string_view LAUNCH_ERROR_TITLE = "Launch error";
inline constexpr std::string_view NO_RESOURCES = "App resources not found.";
inline constexpr std::string_view UNABLE_TO_START_TITLE = "Unable to start";
inline constexpr std::string_view NO_SOCKET = "Unable to prepare the local server.";
inline constexpr std::string_view PORT_BUSY =
    "Another Tavrin v1.0 instance is already using port 51874. Quit that Tavrin v1.0 instance and try again.";
inline constexpr std::string_view INTERFACE_INCOMPLETE_PREFIX = "Bundled interface is incomplete: ";
inline constexpr std::string_view INTERFACE_INCOMPLETE_SUFFIX = ". Rebuild and replace Tavrin v1.0.app.";
inline constexpr std::string_view BACKEND_MISSING = "Bundled backend runtime is missing.";
inline constexpr std::string_view NOT_STARTED_TITLE = "Server could not start";
inline constexpr std::string_view STARTING_TITLE = "Starting Tavrin v1.0\u2026";
inline constexpr std::string_view STARTING_MESSAGE = "Preparing the local trading dashboard.";

// Window, menus and dialogs.
inline constexpr std::string_view WINDOW_TITLE = "Tavrin v1.0 \u2014 Paper & Live Trading";
inline constexpr int WINDOW_WIDTH = 1440;
inline constexpr int WINDOW_HEIGHT = 900;
inline constexpr int WINDOW_MIN_WIDTH = 960;
inline constexpr int WINDOW_MIN_HEIGHT = 640;
inline constexpr std::string_view QUIT_ITEM = "Quit Tavrin v1.0";
inline constexpr std::string_view CONFIRM_TITLE = "Tavrin v1.0 confirmation";
inline constexpr std::string_view ALERT_TITLE = "Tavrin v1.0";
inline constexpr std::string_view CONTEXT_MENU_BLOCKER =
    "document.addEventListener('contextmenu', function(e) { e.preventDefault(); }, true);";

}  // namespace tavrin::shell
