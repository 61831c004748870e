// The paper account as the engine's reviews read it: the account state, read while holding
// the paper lock and then the account holder's lock. `PaperMarketAccount` is the paper
// market's; this header keeps the paper market's headers out of the engine's reviews.
//
// Thread-safety: thread-safe; the step runs under the two paper locks and must not take the
// engine's entry lock.
#pragma once

#include <functional>
#include <memory>

#include "trading_core/models.h"

namespace tavrin {

class PaperMarket;

// The paper account as the engine's reviews read it.
class PaperAccount {
 public:
  virtual ~PaperAccount() = default;
  // Runs `step` on the account state while holding the paper lock, then the account
  // holder's lock.
  virtual void with_account(const std::function<void(const CityState&)>& step) const = 0;
  // A copy of the account state, read as above.
  CityState state() const {
    CityState copy;
    with_account([&](const CityState& state) { copy = state; });
    return copy;
  }
};

// The paper market's account.
class PaperMarketAccount final : public PaperAccount {
 public:
  explicit PaperMarketAccount(const PaperMarket& market) : market_(market) {}
  void with_account(const std::function<void(const CityState&)>& step) const override;

 private:
  const PaperMarket& market_;
};

// The account currently attached (a paper reset replaces it), or null when none.
using PaperAccountGetter = std::function<const PaperAccount*()>;

// The getter over whichever paper market `current` returns at each call (null: none attached
// yet). Each call of the account's `with_account` asks `current` again, so a paper reset
// between the getter and the read is seen; a read that finds no market sees an empty account.
PaperAccountGetter current_paper_account(std::function<const PaperMarket*()> current);

}  // namespace tavrin
