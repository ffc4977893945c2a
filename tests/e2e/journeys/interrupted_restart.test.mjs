import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  analyseObjective, approveForecast, exactly, jobScenario, journey, openPage, startUi,
  waitForText,
} from '../lib/harness.mjs';

test('a job whose executor died with the server shows as interrupted after a restart and resumes', { timeout: 240000 }, async () => {
  const scenario = jobScenario({
    stages: [
      { name: 'List the product pages', summary: 'Listed five product pages', delayMs: 400 },
      { name: 'Read the price table', summary: 'Read the price table module', delayMs: 60000 },
      { name: 'Note the currency handling', summary: 'Currency is formatted in one helper', delayMs: 400 },
    ],
  });
  // The killed turn of the second stage is asked again on resume: it answers quickly then.
  scenario.turns.splice(3, 0, { ...scenario.turns[2], delayMs: 400 });
  // The browser logs the requests that fail while no server answers, and the old run's 404s.
  const ignoreConsole = (message) => /Failed to load resource: (net::ERR_|the server responded with a status of 404)/.test(message);
  const options = { world: { scenario }, serverInProject: true, ignoreConsole };
  await journey('interrupted-restart', options, async ({ world, ui, browser, origin }) => {
    const page = await openPage(browser, origin);
    await page.click('#findProject');
    await page.locator('#finderRoots .root-chip', { hasText: exactly('demo-shop') }).click();
    await waitForText(page, '#browsePath', world.project);
    await page.click('#useBrowseFolder');
    await waitForText(page, '#selectedContext', world.project);
    await analyseObjective(page, 'Explain how prices are shown in the shop');
    await approveForecast(page);
    await waitForText(page, '#terminal', '[2/3] Read the price table');

    // The server and its executor die at once, as with a crash; a new server takes the port. The
    // executor has a process group of its own (a Ctrl-C meant for the server spares it), so it is
    // killed apart, through the pid its execution lock names.
    await ui.stop({ signal: 'SIGKILL' });
    const locks = path.join(world.project, '.fernwhisk', 'execution-locks');
    for (const name of fs.readdirSync(locks)) {
      const { pid } = JSON.parse(fs.readFileSync(path.join(locks, name), 'utf8'));
      for (const target of [-pid, pid]) {
        try { process.kill(target, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    const again = await startUi(world, { port: ui.port, extraArgs: ['--cwd', world.project] });
    try {
      // A tab opened now finds the job interrupted, with Resume.
      const fresh = await browser.context.newPage();
      await fresh.goto(origin);
      await waitForText(fresh, '#resumeTitle', exactly('Interrupted Tovo job found'));
      await fresh.locator('#resumeExisting').waitFor({ state: 'visible' });
      await fresh.close();
      // The tab that watched the run says the same.
      await waitForText(page, '#runStateText', exactly('Interrupted'), 60000);
      await waitForText(page, '#continueJob', exactly('Resume job →'));
      assert.equal(await page.locator('#continueJob').isDisabled(), false);
      assert.equal(await page.locator('#liveActivity').isVisible(), false);
      await page.click('#continueJob');
      await waitForText(page, '#runStateText', exactly('Complete'), 90000);
      await waitForText(page, '#terminal', '✓ Currency is formatted in one helper');
    } finally {
      await again.stop();
    }
  });
});
