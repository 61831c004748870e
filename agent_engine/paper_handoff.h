// The paper market's entry as the hand-off calls it, behind a narrow interface so that the
// engine's sources do not take in the paper market's headers.
// Thread-safety: as `PaperMarket::open` (the paper lock, then the account holder's lock).
#pragma once

#include "platform/json.h"

namespace tavrin {

class PaperMarket;

// `PaperMarket::open` of an automatic entry: the opened position's JSON form. Refusals are
// ValueError with the paper market's text, nothing booked.
Json open_paper_entry(PaperMarket& paper, Json& decision, const Json& settings);

}  // namespace tavrin
