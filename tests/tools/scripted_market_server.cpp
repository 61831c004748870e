// The scripted market as a process of its own, for the browser suites: one token that has
// been climbing steadily for eight minutes (a completed breakout on every new bar) and levels
// out two minutes in, so an automatic paper entry comes within seconds of trading being
// switched on and nothing sells it until the market turns. After the turn it climbs 3 % in
// three seconds, past a small target after costs.
//
// Prints one line of JSON on standard output, {"env": {name: value}} (the settings that point
// tavrin-server at the fakes, all on loopback), then reads commands, one a line: "turn" turns
// the market. It ends when its input closes.
#include <iostream>
#include <string>

#include "kit/scripted_market.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace {

constexpr int64_t MINUTE = 60'000;

tavrin::kit::PricePath climbing(double base) {
  tavrin::kit::PricePath path;
  path.points.emplace_back(-180 * MINUTE, base);
  double price = base;
  for (int minute = -8; minute <= 2; ++minute) {
    path.points.emplace_back(static_cast<int64_t>(minute) * MINUTE, price);
    price *= 1.008;
  }
  return path;
}

}  // namespace

int main() {
  tavrin::SystemClock wall;
  tavrin::kit::ScriptedToken trending{"TrendXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "TRND", "Trend Token",
                                      climbing(0.0010), std::nullopt};
  trending.after_turn = tavrin::kit::PricePath{{{0, 1.0}, {3000, 1.03}, {3000 + MINUTE, 1.06}}};
  tavrin::kit::ScriptedMarket market({trending}, wall, wall.now_ms());
  tavrin::Json env = tavrin::Json::object();
  for (const auto& [name, value] : market.environment()) {
    env[name] = value;
  }
  std::cout << tavrin::Json{{"env", env}, {"mint", trending.mint}, {"symbol", trending.symbol}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "turn") {
      market.turn();
      std::cout << "{\"turned\":true}" << std::endl;
    }
  }
  return 0;
}
