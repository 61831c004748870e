/*
 * Opens the paper position and lets the return statement convert it to JSON.
 */
#include "agent_engine/paper_handoff.h"

#include "execution_and_paper/paper_market.h"

namespace tavrin {

Json open_paper_entry(PaperMarket& paper, Json& decision, const Json& settings) {
  const Position position = paper.open(decision, settings);
  return position;
}

}  // namespace tavrin
