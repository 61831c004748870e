// The page's polling loop: calls never overlap, so a slow backend is never asked twice at
// once, and a kick that arrives while a call is out runs once more right after it, so a reply
// that predates a command is never the last word.
//
// startPolling(tick): tick() is async and returns the delay in ms until the next turn (or
// null for none). Returns {kick(): poll now, stop(): no further calls}.
export function startPolling(tick) {
  let stopped = false;
  let running = false;
  let again = false;
  let timer = null;
  const run = async () => {
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    if (timer) clearTimeout(timer);
    timer = null;
    let delay = null;
    try {
      delay = await tick();
    } finally {
      running = false;
    }
    if (stopped) return;
    if (again) {
      again = false;
      run();
    } else if (delay !== null && delay !== undefined) {
      timer = setTimeout(run, delay);
    }
  };
  run();
  return {
    kick: run,
    stop: () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
