/*
 * Lends a caller's step the account state of a paper market, either one fixed market or whichever
 * is attached at the moment of the read.
 */
#include "agent_engine/paper_account.h"

#include <utility>

#include "execution_and_paper/paper_market.h"

namespace tavrin {

void PaperMarketAccount::with_account(const std::function<void(const CityState&)>& step) const {
  market_.with_account([&](const CityState& state) { step(state); });
}

namespace {

class CurrentPaperAccount final : public PaperAccount {
 public:
  explicit CurrentPaperAccount(std::function<const PaperMarket*()> current) : current_(std::move(current)) {}
  void with_account(const std::function<void(const CityState&)>& step) const override {
    const PaperMarket* market = current_();
    // The market can be detached after the getter returned this account, so its absence reads as
    // zero cash and equity.
    if (market == nullptr) {
      CityState empty;
      empty.cash = 0.0;
      empty.equity = 0.0;
      step(empty);
      return;
    }
    market->with_account([&](const CityState& state) { step(state); });
  }
  bool attached() const { return current_() != nullptr; }

 private:
  std::function<const PaperMarket*()> current_;
};

}  // namespace

PaperAccountGetter current_paper_account(std::function<const PaperMarket*()> current) {
  auto account = std::make_shared<const CurrentPaperAccount>(std::move(current));
  // The lambda shares ownership of the account, so the returned pointer stays valid while some
  // copy of the getter lives.
  return [account]() -> const PaperAccount* { return account->attached() ? account.get() : nullptr; };
}

}  // namespace tavrin
