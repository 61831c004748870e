// The dashboard's calls to its own backend. Replies are JSON; a refusal carries
// {"error": text}, which callers show next to what the user did.
export async function getJson(path, { signal } = {}) {
  const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store', signal });
  return readReply(res);
}

export async function postJson(path, body) {
  const res = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  return readReply(res);
}

async function readReply(res) {
  let data = null;
  const raw = await res.text();
  if (raw !== '') {
    try {
      data = JSON.parse(raw);
    } catch {
      data = null;
    }
  }
  const error = res.ok ? null : errorText(data, res.status);
  return { ok: res.ok, status: res.status, data, error };
}

export function errorText(data, status) {
  if (data && typeof data.error === 'string' && data.error !== '') return data.error;
  if (data && typeof data.message === 'string' && data.message !== '') return data.message;
  return `Request failed (HTTP ${status})`;
}
