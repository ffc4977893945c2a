import { test } from 'node:test';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'Survey the storefront', summary: 'Surveyed the storefront pages' },
  { name: 'Check the order flow', summary: 'Checked the order flow end to end' },
];

test('a paused job stays one click away after another objective is analysed', { timeout: 240000 }, async () => {
  const scenario = jobScenario({ stages: STAGES });
  // The second objective's scout turn comes after the first step, where the job pauses.
  scenario.turns.splice(2, 0, scenario.turns[0]);
  // The scout and the first step run; before the second step usage sits inside the reserve.
  await journey('paused-job-reachable', { world: { scenario, capacityDropAfterTurns: 2 } }, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Audit the shop checkout and report what is missing');
    await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Handoff reserve'), 90000);

    world.restoreCapacity();
    await analyseObjective(page, 'List the shop pages that have no title');
    await page.locator('#resumePanel').waitFor({ state: 'visible' });
    await waitForText(page, '#resumeTitle', exactly('Paused Tovo job put aside'));

    await page.click('#openPausedJob');
    await page.locator('#forecastPanel').waitFor({ state: 'hidden' });
    await page.locator('#capacityAlert').waitFor({ state: 'visible' });
    await waitForText(page, '#runStateText', /^(Ready to continue|Handoff reserve)$/);
    await page.click('#refreshCapacity');
    await waitForText(page, '#runStateText', exactly('Ready to continue'));
    await page.click('#continueJob');
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
  });
});
