// The paper market's entry as the hand-off calls it, in a translation unit of its own: the
// paper market's headers declare the fill model `PaperPricing`, which shares its name with the
// agents' pricing interface that the engine's headers bring in, so the two never meet in one
// file.
// Thread-safety: as `PaperMarket::open` (the paper lock, then the account holder's lock).
#pragma once

#include "platform/json.h"

namespace tavrin {

class PaperMarket;

// `PaperMarket::open` of an automatic entry: the opened position's JSON form. Refusals are
// ValueError with the paper market's text, nothing booked.
Json open_paper_entry(PaperMarket& paper, Json& decision, const Json& settings);

}  // namespace tavrin
