// The client of the local server's JSON API: the one place that knows how requests are sent and
// which texts stand for failures.

export function query(params) {
  const parts = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === null || value === undefined || value === '') continue;
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(value)}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

export function runPath(id, suffix = '') {
  return `/api/run/${encodeURIComponent(id)}${suffix}`;
}

const SERVER_GONE = 'The Tovo server is not answering. Start it again with `tovo-ai ui` in a terminal, then reload this page.';

export async function api(path, { method = 'GET', body } = {}) {
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    // The browser's own words ("Failed to fetch") tell the user nothing.
    throw new Error(SERVER_GONE);
  }
  let data = {};
  try {
    const raw = await response.text();
    data = raw ? JSON.parse(raw) : {};
  } catch {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!response.ok) {
    const message = typeof data.error === 'string' && data.error ? data.error : `HTTP ${response.status}`;
    const error = new Error(message);
    error.body = data;
    error.status = response.status;
    throw error;
  }
  return data;
}

export function errorText(error) {
  return error && error.message ? error.message : String(error);
}
