import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

// The agent's first step ends with what the provider said; the job pauses and the page says why.
const CASES = [
  {
    name: 'usage-limit-pause',
    stderr: "You've hit your usage limit. Upgrade to Pro or try again later.",
    heading: "You've hit your Codex usage limit",
  },
  {
    name: 'provider-failure-pause',
    stderr: 'stream error: unexpected status 500 Internal Server Error',
    heading: 'Tovo paused the job safely',
  },
];

for (const c of CASES) {
  test(`${c.name}: the job pauses with its progress kept and the page says why`, { timeout: 180000 }, async () => {
    const scenario = jobScenario({ stages: [{ name: 'Draft the plan', summary: 'Drafted the plan' }] });
    scenario.turns[1] = { stdout: [], stderr: c.stderr, exitCode: 1, delayMs: 300 };
    await journey(c.name, { world: { scenario } }, async ({ world, browser, origin }) => {
      const page = await openPage(browser, origin);
      await chooseProjectBySearch(page, 'demo-shop', world.project);
      await analyseObjective(page, 'Plan a weekend baking schedule');
      await approveForecast(page);
      await page.locator('#capacityAlert').waitFor({ state: 'visible', timeout: 90000 });
      await waitForText(page, '#capacityTitle', exactly(c.heading));
      // The usage reading shows capacity left, so the job can be continued at once.
      await waitForText(page, '#runStateText', exactly('Ready to continue'));
      assert.equal(await page.title(), 'Tovo — capacity restored');
      assert.equal(await page.locator('#continueJob').isDisabled(), false);
      assert.equal(await page.textContent('#pageTitle'), 'Ready to continue');
      await waitForText(page, '#liveFeedStatus', exactly('Paused · progress preserved'));
    });
  });
}
