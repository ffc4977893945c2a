// The API client: how requests are addressed and how a failed answer becomes the error the page shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, errorText, query, runPath } from '../../../ui/api.js';

test('queries leave out absent values and escape the rest', () => {
  const cases = [
    [{}, ''],
    [{ cwd: null, q: undefined, path: '' }, ''],
    [{ cwd: '/home/me/My Shop', limit: 20 }, '?cwd=%2Fhome%2Fme%2FMy%20Shop&limit=20'],
    [{ q: 'a&b=c?#', after: 0 }, '?q=a%26b%3Dc%3F%23&after=0'],
  ];
  for (const [params, shown] of cases) assert.equal(query(params), shown, JSON.stringify(params));
  assert.equal(runPath('ui-1'), '/api/run/ui-1');
  assert.equal(runPath('a/b?c', '/events'), '/api/run/a%2Fb%3Fc/events');
});

// Runs `work` with fetch answering `answer` (a function of the request), then puts fetch back.
async function withFetch(answer, work) {
  const saved = globalThis.fetch;
  const requests = [];
  globalThis.fetch = async (path, init) => {
    requests.push({ path, ...init });
    return answer(path, init);
  };
  try {
    return await work(requests);
  } finally {
    globalThis.fetch = saved;
  }
}

const reply = (status, raw) => async () => new Response(raw, { status });

test('a request sends JSON and reads JSON back', async () => {
  await withFetch(reply(200, '{"ok":true}'), async (requests) => {
    assert.deepEqual(await api('/api/settings', { method: 'POST', body: { pauseOverForecast: true } }), { ok: true });
    assert.equal(requests[0].method, 'POST');
    assert.equal(requests[0].body, '{"pauseOverForecast":true}');
    assert.equal(requests[0].cache, 'no-store');
    assert.deepEqual(await api('/api/status'), { ok: true });
    assert.equal(requests[1].method, 'GET');
    assert.equal(requests[1].body, undefined);
  });
  for (const raw of ['', 'not json', 'null', '42']) {
    await withFetch(reply(200, raw), async () => assert.deepEqual(await api('/api/status'), {}, raw));
  }
});

test('a refusal carries the server\'s own message, its status and its body', async () => {
  const cases = [
    [409, '{"error":"Already running","running":{"id":"ui-7"}}', 'Already running', { error: 'Already running', running: { id: 'ui-7' } }],
    [500, '{"error":""}', 'HTTP 500', { error: '' }],
    [502, '{"error":{"text":"x"}}', 'HTTP 502', { error: { text: 'x' } }],
    [404, 'Not found', 'HTTP 404', {}],
    [503, '', 'HTTP 503', {}],
  ];
  for (const [status, raw, message, body] of cases) {
    await withFetch(reply(status, raw), async () => {
      const error = await api('/api/run/x/status').then(() => null, (thrown) => thrown);
      assert.ok(error, raw);
      assert.equal(error.message, message, raw);
      assert.equal(error.status, status, raw);
      assert.deepEqual(error.body, body, raw);
    });
  }
});

test('a server that does not answer is named, not the browser\'s words', async () => {
  await withFetch(async () => {
    throw new TypeError('Failed to fetch');
  }, async () => {
    const error = await api('/api/status').then(() => null, (thrown) => thrown);
    assert.equal(errorText(error),
      'The Tovo server is not answering. Start it again with `tovo-ai ui` in a terminal, then reload this page.');
    assert.equal(error.status, undefined);
  });
  assert.equal(errorText('plain'), 'plain');
  assert.equal(errorText(new Error('')), 'Error');
});
