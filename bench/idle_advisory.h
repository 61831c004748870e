// The advisory reviewer of the engine benches: their settings leave the advisory off, so the
// review never hands it a candidate; this one answers nothing if it is ever asked.
#pragma once

#include <optional>
#include <string>

#include "agent_team/claude_advisory.h"

namespace tavrin {

class IdleAdvisory final : public AdvisorySubmitter {
 public:
  std::optional<std::string> submit(const AdvisoryCandidate&, const SettingsGetter&) noexcept override {
    return std::nullopt;
  }
};

}  // namespace tavrin
