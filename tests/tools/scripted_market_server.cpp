// The scripted market as a process of its own, for the browser suites: one token that has
// been climbing steadily for eight minutes (a completed breakout on every new bar) and levels
// out two minutes in, so an automatic paper entry comes within seconds of trading being
// switched on and nothing sells it until the market turns. After the turn it climbs 3 % in
// three seconds, past a small target after costs.
//
// Prints one line of JSON on standard output, {"env": {name: value}} (the settings that point
// tavrin-server at the fakes, all on loopback), then reads commands, one a line: "turn" turns
// the market. It ends when its input closes.
//
// An optional argument, a token count above 1, adds that many tokens less one that drift
// along slow waves (about 2 % either way, a new point every minute for two hours) and set
// nothing off: the crowd of a load run.
#include <cmath>
#include <cstdlib>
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

// A well-formed mint per number: "Load", then the number in base58 digits, padded with "1".
std::string load_mint(int index) {
  static constexpr std::string_view DIGITS = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string tail;
  int rest = index;
  do {
    tail.insert(tail.begin(), DIGITS[static_cast<std::size_t>(rest % 58)]);
    rest /= 58;
  } while (rest > 0);
  return "Load" + std::string(40 - tail.size(), '1') + tail;
}

tavrin::kit::PricePath drifting(int index) {
  tavrin::kit::PricePath path;
  const double base = 0.001 * (1 + 0.01 * (index % 100));
  for (int minute = -180; minute <= 120; ++minute) {
    path.points.emplace_back(static_cast<int64_t>(minute) * MINUTE,
                             base * (1 + 0.02 * std::sin(static_cast<double>(minute) / 7.0 + index)));
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::SystemClock wall;
  tavrin::kit::ScriptedToken trending{"TrendXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "TRND", "Trend Token",
                                      climbing(0.0010), std::nullopt};
  trending.after_turn = tavrin::kit::PricePath{{{0, 1.0}, {3000, 1.03}, {3000 + MINUTE, 1.06}}};
  std::vector<tavrin::kit::ScriptedToken> tokens{trending};
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int i = 1; i < count; ++i) {
    tavrin::kit::ScriptedToken crowd{load_mint(i), "L" + std::to_string(i), "Load token " + std::to_string(i),
                                     drifting(i), std::nullopt};
    crowd.market_cap = 20000 + (i % 500) * 1000;
    tokens.push_back(std::move(crowd));
  }
  tavrin::kit::ScriptedMarket market(std::move(tokens), wall, wall.now_ms());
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
