import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { getJson, jobScenario, journey, openPage } from '../lib/harness.mjs';

const STAGES = [{ name: 'Read the readme', summary: 'The readme is short' }];

// A page of another site on this machine (so the browser's own local-network guard lets it
// reach the server): it frames the UI, where an overlay could click Approve through it, and
// fetches the status of a folder it names with an image, which carries no Origin header.
async function startHostileSite(origin, folder) {
  const status = new URL(`/api/status?cwd=${encodeURIComponent(folder)}`, origin).href;
  const page = `<!doctype html><title>Elsewhere</title><iframe src="${new URL('/', origin).href}"></iframe><img src="${status}">`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // "localhost" is another site than "127.0.0.1" to the browser.
  return { url: `http://localhost:${server.address().port}/`, close: () => server.close() };
}

test('another site can neither frame the page nor reach the API, and the owner page still works', { timeout: 240000 }, async () => {
  // The browser reports the refusals on the hostile page's console; the owner page must stay clean.
  const options = { world: { scenario: jobScenario({ stages: STAGES }) }, ignoreConsole: (message) => message.startsWith('http://localhost:') };
  await journey('hostile-site', options, async ({ world, browser, origin }) => {
    // The status of a Git folder keeps Tovo's own files out of Git: a write the image must not cause.
    const victim = path.join(world.root, 'victim');
    execFileSync('git', ['init', '-q', victim]);
    const exclude = path.join(victim, '.git', 'info', 'exclude');
    const excludeBefore = fs.readFileSync(exclude, 'utf8');

    const site = await startHostileSite(origin, victim);
    try {
      const hostile = await browser.newPage();
      const answers = [];
      hostile.on('response', (response) => answers.push({ url: response.url(), status: response.status() }));
      // The browser withholds the image's answer from the page either way; it only settles.
      const imageSettled = hostile.waitForEvent('requestfailed', (request) => request.url().includes('/api/status'));
      await hostile.goto(site.url, { waitUntil: 'load' });
      await imageSettled;

      const frame = hostile.frames().find((f) => f !== hostile.mainFrame());
      assert.ok(frame, 'the frame element exists');
      assert.equal(answers.find((answer) => answer.url === new URL('/', origin).href)?.status, 200, 'the server was asked for the page');
      assert.equal(await frame.$('#statusPill').catch(() => null), null, 'the page did not render in the frame');
      await hostile.close();
    } finally {
      site.close();
    }
    assert.equal(fs.readFileSync(exclude, 'utf8'), excludeBefore, 'the refused image changed nothing');
    // The hostile site's own page is the only foreign request.
    assert.deepEqual(browser.foreignRequests.splice(0), [site.url]);

    // A program of another account, without the secret, is refused and writes nothing.
    assert.equal((await fetch(new URL(`/api/status?cwd=${encodeURIComponent(victim)}`, origin))).status, 401);
    assert.equal(fs.readFileSync(exclude, 'utf8'), excludeBefore);
    // The same request from the owner's program (no browser headers) is served, and as a GET it
    // still writes nothing.
    assert.equal((await getJson(origin, `/api/status?cwd=${encodeURIComponent(victim)}`)).status, 200);
    assert.equal(fs.readFileSync(exclude, 'utf8'), excludeBefore);

    const page = await openPage(browser, origin);
    assert.match(await page.textContent('#statusPill'), /^Ready · /);
  });
});
