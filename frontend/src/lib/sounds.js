// Short notification sounds for fills and new priorities, as the settings allow them
// (`notification_dnd` silences all; `notification_sounds` can turn single ones off).
// Browsers refuse to play before the user has interacted with the page; that refusal is
// expected and ignored.
// The settings' nine sound switches, each with the file it plays.
const FILES = {
  buy: '/static/sounds/tavrin-buy.mp3',
  sell: '/static/sounds/tavrin-sell.mp3',
  loss: '/static/sounds/tavrin-sell.mp3',
  strategy: '/static/sounds/prioritizing.mp3',
  rejection: '/static/sounds/update.mp3',
  cleanup: '/static/sounds/update.mp3',
  reminder: '/static/sounds/update.mp3',
  timer: '/static/sounds/update.mp3',
  update: '/static/sounds/update.mp3',
};

const players = new Map();

export function soundAllowed(settings, name) {
  if (settings?.notification_dnd === true) return false;
  const choices = settings?.notification_sounds;
  if (choices && typeof choices === 'object' && choices[name] === false) return false;
  return true;
}

export function play(settings, name) {
  if (!FILES[name] || !soundAllowed(settings, name) || typeof Audio === 'undefined') return;
  let player = players.get(name);
  if (!player) {
    player = new Audio(FILES[name]);
    player.preload = 'auto';
    players.set(name, player);
  }
  try {
    player.currentTime = 0;
    const started = player.play();
    if (started && typeof started.catch === 'function') started.catch(() => {});
  } catch {
    /* no audio output: nothing to do */
  }
}

// Which sound a newly seen engine event calls for, if any.
export function soundForEvent(event) {
  if (event?.type !== 'trade') return null;
  const message = String(event.message ?? '').toUpperCase();
  if (/\bBUY\b/.test(message)) return 'buy';
  if (/\b(SELL|CLOSE|EXIT)\b/.test(message)) {
    const pnl = Number(event.extra?.pnl_usd ?? event.extra?.pnl);
    return Number.isFinite(pnl) && pnl < 0 ? 'loss' : 'sell';
  }
  return 'update';
}
