// Plain records passed between the engines.
// Records are plain values without locks: whoever shares one guards it with its own lock.
#pragma once

#include <cstdint>

namespace tavrin {

// One price bar. `timestamp` is milliseconds since the epoch at the start of the bar;
// bars built from observed prices carry the number of observations as `volume`.
struct Candle {
  int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  bool operator==(const Candle&) const = default;
};

}  // namespace tavrin
