/*
 * Turns a token's recent prices and one-minute trade counts into one sortable score. The score
 * adds weighted trade and volume terms to the price change; those fields pass through
 * ranking_number, so unusable values count as zero.
 */
#include "agent_engine/scan_ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tavrin {

double ranking_number(const Json& value) noexcept {
  double number = 0.0;
  if (value.is_boolean() || value.is_null()) {
    return 0.0;
  }
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    while (end != nullptr && *end == ' ') {
      ++end;
    }
    // Text must be a number throughout, trailing spaces aside: "12 " gives 12, "12x" and "" give
    // 0.
    if (end == text.c_str() || (end != nullptr && *end != '\0')) {
      return 0.0;
    }
  } else {
    return 0.0;
  }
  return (std::isfinite(number) && number >= 0.0) ? number : 0.0;
}

std::optional<double> recent_momentum(const PriceHistory& history, int64_t now_ms) {
  double first = 0.0;
  double last = 0.0;
  int count = 0;
  for (const PricePoint& point : history) {
    // The history must run oldest first, since the first price kept becomes the baseline.
    if (now_ms - point.t > 180000 || !std::isfinite(point.p) || point.p <= 0.0) {
      continue;
    }
    if (count == 0) {
      first = point.p;
    }
    last = point.p;
    ++count;
  }
  if (count < 2 || first <= 0.0) {
    return std::nullopt;
  }
  return last / first - 1.0;
}

double momentum_score(const PriceHistory& history, const TokenRecord& token, int64_t now_ms) {
  const double change = recent_momentum(history, now_ms).value_or(0.0);
  const auto number_of = [](const auto& field) {
    return field ? ranking_number(Json(*field)) : 0.0;
  };
  const double buys = number_of(token.momentum_buys_1m);
  const double sells = number_of(token.momentum_sells_1m);
  double ratio = number_of(token.momentum_ratio);
  // Without sells the ratio stays 0, avoiding a division by zero.
  if (ratio <= 0.0 && sells > 0.0) {
    ratio = buys / sells;
  }
  double volume = 0.0;
  if (const Json* direct = token.extra("volume_1m")) {
    volume = ranking_number(*direct);
  } else if (token.volume) {
    volume = ranking_number(Json(token.volume->get("m1").value_or(0.0)));
  }
  // The floor of 1 covers a token without trades; 30 buys and 10 sells give 0.5.
  const double balance = (buys - sells) / std::max(buys + sells, 1.0);
  // The caps keep price change dominant: balance adds at most 0.2, ratio 0.125, buys 0.05 and
  // volume 0.01.
  return std::clamp(change, -1.0, 3.0) + 0.2 * std::clamp(balance, -1.0, 2.0) + 0.025 * std::min(std::max(ratio, 0.0), 5.0) +
         0.0005 * std::min(buys, 100.0) + 0.0000001 * std::min(volume, 100000.0);
}

}  // namespace tavrin
