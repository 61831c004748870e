#include "agent_engine/paper_account.h"

#include "execution_and_paper/paper_market.h"

namespace tavrin {

void PaperMarketAccount::with_account(const std::function<void(const CityState&)>& step) const {
  market_.with_account([&](const CityState& state) { step(state); });
}

}  // namespace tavrin
