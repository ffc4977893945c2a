import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

// The first step's turn reports two million output tokens (25 credits): far past any forecast.
function overrunScenario(stages) {
  const scenario = jobScenario({ stages });
  let output = 0;
  scenario.turns.forEach((turn, index) => {
    output += index === 1 ? 2000000 : 150;
    for (const event of turn.stdout) {
      if (event.type === 'turn.completed') event.usage = { ...event.usage, output_tokens: output };
    }
  });
  return scenario;
}

const FIRST = [
  { name: 'Read the cart module', summary: 'Read the cart module' },
  { name: 'Read the tax table', summary: 'Read the tax table' },
];
const SECOND = [{ name: 'List the coupon rules', summary: 'Listed the coupon rules' }];

// A stand-in for the browser's notifications, and a switch for "the tab is in the background".
function fakeNotifications() {
  window.__notifications = [];
  window.__permissionRequests = 0;
  window.__background = false;
  class FakeNotification {
    constructor(title, options) {
      window.__notifications.push({ title, body: options && options.body });
    }
  }
  FakeNotification.permission = 'default';
  FakeNotification.requestPermission = async () => {
    window.__permissionRequests += 1;
    FakeNotification.permission = 'granted';
    return 'granted';
  };
  window.Notification = FakeNotification;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__background });
}

test('an overrun pauses for re-approval when the setting is on; notifications, allowance and forecast honesty', { timeout: 240000 }, async () => {
  const options = { world: { scenario: overrunScenario(FIRST) } };
  await journey('overrun-notifications-history', options, async ({ world, browser, origin }) => {
    await browser.context.addInitScript(fakeNotifications);
    const page = await openPage(browser, origin);
    assert.equal(await page.evaluate(() => window.__permissionRequests), 0, 'nothing is asked on load');

    await page.click('.nav[data-view="settings"]');
    await waitForText(page, '#pauseOverForecastState', exactly('Off'));
    await page.click('#pauseOverForecastToggle');
    await waitForText(page, '#pauseOverForecastState', exactly('On'));
    const settings = JSON.parse(fs.readFileSync(path.join(world.home, '.fernwhisk', 'settings.json'), 'utf8'));
    assert.equal(settings.pauseOverForecast, true);
    await page.click('.nav[data-view="run"]');

    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Explain how the cart computes tax');
    assert.equal(await page.evaluate(() => window.__permissionRequests), 0, 'nothing is asked before a job starts');
    await page.evaluate(() => { window.__background = true; });
    await approveForecast(page);
    assert.equal(await page.evaluate(() => window.__permissionRequests), 1);

    await waitForText(page, '#runStateText', exactly('Over forecast'), 90000);
    assert.equal(await page.textContent('#capacityTitle'), 'This job has spent more than the forecast you approved');
    assert.match(await page.textContent('#capacityMessage'), /^Spend reached 25\.0\d* credits, past the approved forecast's high figure/);
    assert.equal(await page.title(), 'Tovo paused — over forecast');
    assert.equal(await page.locator('#autoContinueChoice').isHidden(), true, 'automatic continuation is only for capacity pauses');
    await waitForText(page, '#allowanceSteps', 'Read the cart module');
    assert.match(await page.textContent('#allowanceSteps'), /5-hour 70% → 70%/);
    assert.deepEqual(await page.evaluate(() => window.__notifications.map((note) => note.title)), ['Tovo paused the job']);

    const continueButton = page.locator('#continueJob');
    await waitForText(page, '#continueJob', exactly('Approve more & continue →'));
    await continueButton.click();
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    await page.waitForFunction(() => window.__notifications.length === 2);
    assert.equal(await page.evaluate(() => window.__notifications[1].title), 'Tovo job complete');
    await page.evaluate(() => { window.__background = false; });

    // A second, cheap job in the same project, so two completed runs can be judged.
    const e2e = world.env.TOVO_E2E_DIR;
    fs.writeFileSync(path.join(e2e, 'scenario.json'), JSON.stringify(jobScenario({ stages: SECOND })));
    fs.rmSync(path.join(e2e, 'scenario.json.count'), { force: true });
    await analyseObjective(page, 'List the coupon rules of the shop');
    await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    assert.equal(await page.evaluate(() => window.__permissionRequests), 1, 'asked only once');
    assert.equal(await page.evaluate(() => window.__notifications.length), 2, 'no notification while the tab is in front');

    await page.click('.nav[data-view="history"]');
    await waitForText(page, '#forecastAccuracy', /^Forecast accuracy: [0-2] of 2 completed runs within the forecast range \(\d+%\) · median actual\/expected \d+\.\d\d×$/);
    assert.equal(await page.locator('#forecastChart svg .chart-run').count(), 2);
    assert.equal(await page.locator('#forecastChart svg .chart-run.outside').count() >= 1, true, 'the overrun lies outside its range');
    await waitForText(page, '#historyList .allowance-metric', 'Allowance used: 5-hour 0.0');
  });
});
