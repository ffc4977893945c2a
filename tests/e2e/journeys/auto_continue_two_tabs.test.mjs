import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, getJson, jobScenario, journey, openPage, rateLimits,
  waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'Survey the storefront', summary: 'Surveyed the storefront pages' },
  { name: 'Check the order flow', summary: 'Checked the order flow end to end' },
  { name: 'Report the gaps', summary: 'Reported two gaps in checkout' },
];
const RESET_AFTER_MS = 20000;

test('a run paused for the reserve continues by itself once, when its window resets, with two tabs open', { timeout: 240000 }, async () => {
  const options = {
    // The scout and the first step run; before the second step usage sits inside the reserve.
    world: { scenario: jobScenario({ stages: STAGES }), capacityDropAfterTurns: 2 },
  };
  await journey('auto-continue-two-tabs', options, async ({ world, browser, origin }) => {
    // The low reading's 5-hour window resets shortly; the fake usage reader reports the reset then.
    const e2e = world.env.TOVO_E2E_DIR;
    const resetAt = Date.now() + RESET_AFTER_MS;
    const low = rateLimits(97, 60);
    low.rateLimits.primary.resetsAt = Math.ceil(resetAt / 1000);
    fs.writeFileSync(path.join(e2e, 'usage-low.json'), JSON.stringify(low));
    const reset = setTimeout(world.restoreCapacity, Math.ceil(resetAt / 1000) * 1000 - Date.now());

    try {
      const first = await openPage(browser, origin);
      await chooseProjectBySearch(first, 'demo-shop', world.project);
      await analyseObjective(first, 'Audit the shop checkout and report what is missing');
      const runId = await approveForecast(first);
      await waitForText(first, '#runStateText', exactly('Handoff reserve'), 90000);

      // The second tab opens the same project and finds the paused job on its own.
      const second = await openPage(browser, origin);
      await chooseProjectBySearch(second, 'demo-shop', world.project);
      await waitForText(second, '#resumeTitle', exactly('Paused Tovo job restored'));
      await second.locator('#capacityAlert').waitFor({ state: 'visible' });
      await second.locator('#autoContinueChoice').waitFor({ state: 'visible' });
      assert.equal(await second.isChecked('#autoContinue'), false);

      await first.check('#autoContinue');
      await waitForText(first, '#autoContinueNote', 'Tovo will continue this job by itself when capacity returns');
      // The other tab learns of the choice from the server.
      await second.waitForFunction(() => document.getElementById('autoContinue').checked, null, { timeout: 20000 });
      assert.ok(Date.now() < resetAt, 'the choice was made before the window reset');

      for (const page of [first, second]) await waitForText(page, '#runStateText', exactly('Complete'), 90000);
      for (const page of [first, second]) assert.equal(await page.locator('#capacityAlert').isHidden(), true);

      const { body: run } = await getJson(origin, `/api/run/${runId}`);
      const lines = run.lines.filter((event) => event.kind === 'line').map((event) => event.line);
      assert.equal(lines.filter((line) => line === 'Capacity available → continuing the preserved job.').length, 1);
      assert.equal(run.autoContinue.enabled, false, 'the wish is used up once the run continued');
      const ledger = fs.readFileSync(path.join(world.project, '.fernwhisk', 'ledger.jsonl'), 'utf8')
        .split('\n').filter(Boolean).map((line) => JSON.parse(line));
      assert.equal(ledger.filter((entry) => entry.kind === 'run_resumed').length, 1);
      assert.equal(ledger.filter((entry) => entry.kind === 'run' && entry.phase !== 'forecast').length, STAGES.length);
      // Every step's turn carries the allowance read around it; the live view lists them.
      await waitForText(first, '#allowanceSteps', 'Report the gaps');
    } finally {
      clearTimeout(reset);
    }
  });
});
