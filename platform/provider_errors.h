// The error types of the outside services' clients (Birdeye today), kept apart from the
// closed table of kinds in platform/errors.h so that adding a provider never touches it.
// Each is a type of its own that callers catch by type; its kind name is that of the family
// it derives from (a Birdeye refusal reads "ValueError: ...").
// Plain values; thread-safe.
#pragma once

#include "platform/errors.h"

namespace tavrin {

// A refusal or failure of the Birdeye candle client; the message is the user-facing text and
// never carries the key.
class BirdeyeError : public ValueError {
 public:
  using ValueError::ValueError;
};

}  // namespace tavrin
