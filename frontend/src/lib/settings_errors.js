// Which field a refusal is about: the server's texts name the setting in words (or by its
// key); a text that matches none stays with the form as a whole.
const ERROR_FIELDS = [
  [/take_profit_pct/, 'take_profit_pct'],
  [/stop_loss_pct/, 'stop_loss_pct'],
  [/spot strategy|Strategy changed/i, 'primary_strategy'],
  [/^Account must|Connect your wallet/, 'account'],
  [/Minimum market cap exceeds|Market cap limits/, 'discovery_min_market_cap'],
  [/risk\/reward/i, 'min_risk_reward'],
  [/AI confidence/, 'min_confidence'],
  [/strictness/i, 'ai_entry_strictness'],
  [/hold time/i, 'max_hold_minutes'],
  [/greater than the AI trade safety cap|AI trade amount and safety cap/, 'ai_trade_usd'],
];

export function fieldForError(message, changedKeys) {
  for (const [pattern, key] of ERROR_FIELDS) {
    if (pattern.test(message)) return key;
  }
  return changedKeys.length === 1 ? changedKeys[0] : null;
}

