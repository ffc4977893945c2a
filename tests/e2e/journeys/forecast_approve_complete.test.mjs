import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  approveForecast, exactly, jobScenario, journey, logLines, openPage, waitForText,
} from '../lib/harness.mjs';

const OBJECTIVE = 'Review the cookie shop project and summarise how the catalogue is built';
const STAGES = [
  { name: 'Map the project layout', summary: 'Mapped three folders and the entry module' },
  { name: 'Read the catalogue code', summary: 'The catalogue is a plain exported list' },
  { name: 'Summarise the findings', summary: 'Wrote a summary of the catalogue design' },
];

test('a project chosen in the finder is forecast, approved, followed live to completion and listed in history', { timeout: 240000 }, async () => {
  await journey('forecast-approve-complete', { world: { scenario: jobScenario({ stages: STAGES }) } }, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);

    // Browse to the project through the finder dialog and use it.
    await page.click('#findProject');
    await page.locator('#projectFinder').waitFor({ state: 'visible' });
    await page.locator('#finderRoots .root-chip', { hasText: exactly('Projects') }).click();
    await waitForText(page, '#browsePath', path.dirname(world.project));
    const row = page.locator('#finderResults .folder-row', { hasText: 'demo-shop' });
    await row.locator('.folder-open').click();
    await waitForText(page, '#browsePath', world.project);
    await page.click('#useBrowseFolder');
    await page.locator('#projectFinder').waitFor({ state: 'hidden' });
    await waitForText(page, '#projectNotice', 'Downloaded folder prepared.');
    await waitForText(page, '#selectedContext', world.project);

    // The form's controls answer to their labels.
    for (const [label, id] of [['What do you want to accomplish?', 'task'], ['Provider', 'provider'], ['Search project folders', 'projectSearch']]) {
      assert.equal(await page.getByLabel(label, { exact: true }).getAttribute('id'), id, label);
    }

    // While the forecast request is held, the Analyse button shows it is busy and takes no second click.
    let releaseForecast;
    const forecastHeld = new Promise((resolve) => { releaseForecast = resolve; });
    let forecastRequested;
    const requested = new Promise((resolve) => { forecastRequested = resolve; });
    await page.route('**/api/objective/forecast', async (route) => {
      forecastRequested();
      await forecastHeld;
      await route.continue();
    });
    await page.getByLabel('What do you want to accomplish?').fill(OBJECTIVE);
    const analyse = page.locator('#analyse');
    await analyse.click();
    await requested;
    assert.equal(await analyse.getAttribute('aria-busy'), 'true');
    assert.equal(await analyse.isDisabled(), true);
    assert.equal(await analyse.textContent(), 'Analysing objective…');
    releaseForecast();
    await waitForText(page, '#forecastState', exactly('Ready for approval'));
    await page.unroute('**/api/objective/forecast');
    assert.equal(await analyse.getAttribute('aria-busy'), null);
    assert.equal(await analyse.isDisabled(), false);
    assert.equal(await analyse.textContent(), 'Analyse job →');
    const cards = page.locator('.forecast-hero .forecast-card');
    assert.equal(await cards.count(), 3);
    assert.match(await cards.nth(0).textContent(), /Expected spend\s*[\d.]+\s*credit-equivalent/);
    assert.match(await cards.nth(1).textContent(), /Likely range\s*[\d.]+–[\d.]+\s*(HIGH|MEDIUM|LOW) confidence · /);
    assert.match(await cards.nth(2).textContent(), /Capacity fit\s*\d+\/100/);
    assert.equal(await page.locator('.plan-list .plan-row').count(), STAGES.length);
    assert.equal(await page.textContent('#approve'), 'Approve & run →');

    await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Complete'));
    assert.equal(await page.textContent('#liveProgressCount'), '3 / 3 steps');
    assert.equal(await page.getAttribute('#liveProgressTrack', 'aria-valuenow'), '100');
    assert.equal(await page.textContent('#liveStageLabel'), 'All stages completed');
    assert.equal(await page.textContent('#pageTitle'), 'Job complete');
    const lines = await logLines(page);
    for (const [index, stage] of STAGES.entries()) {
      assert.ok(lines.includes(`[${index + 1}/3] ${stage.name}`), `step header ${index + 1} in the log`);
      assert.ok(lines.includes(`✓ ${stage.summary}`), `step ${index + 1} summary in the log`);
    }
    assert.equal(await page.locator('#approve').isDisabled(), true);

    await page.click('.nav[data-view="history"]');
    await waitForText(page, '#pageTitle', exactly('Job history'));
    const card = page.locator('#historyList .history-card', { hasText: OBJECTIVE });
    await card.waitFor();
    assert.match(await card.locator('.history-meta').first().textContent(), / · complete$/);
  });
});
