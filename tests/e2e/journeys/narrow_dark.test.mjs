import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

const WIDTH = 390;
const STAGES = [
  { name: 'Look at the mobile layout', summary: 'The layout has one column' },
  { name: 'Check the tap targets', summary: 'Tap targets are large enough' },
];

// Every control is on screen horizontally and can receive a click (nothing covers its centre).
async function assertUsable(page, selectors) {
  for (const selector of selectors) {
    const box = await page.locator(selector).boundingBox();
    assert.ok(box, `${selector} is displayed`);
    assert.ok(box.x >= 0 && box.x + box.width <= WIDTH + 0.5, `${selector} fits the width: ${JSON.stringify(box)}`);
    await page.locator(selector).click({ trial: true });
  }
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `no sideways scrolling (${overflow}px too wide)`);
}

test('on a phone-width screen in the dark theme the main controls are visible and usable', { timeout: 240000 }, async () => {
  const options = { world: { scenario: jobScenario({ stages: STAGES }) }, viewport: { width: WIDTH, height: 844 } };
  await journey('narrow-dark', options, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? null), null);
    await page.click('#themeToggle');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.reload();
    await waitForText(page, '#statusPill', /^Ready · /);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    const colours = await page.evaluate(() => ({
      body: getComputedStyle(document.body).color,
      log: getComputedStyle(document.getElementById('terminal')).backgroundColor,
    }));
    assert.deepEqual(colours, { body: 'rgb(242, 241, 237)', log: 'rgb(11, 13, 17)' });

    await assertUsable(page, ['.nav[data-view="history"]', '.nav[data-view="settings"]', '#themeToggle', '#task', '#findProject', '#provider', '#analyse']);
    const summaryColumns = await page.evaluate(() => getComputedStyle(document.querySelector('.live-summary')).gridTemplateColumns.split(' ').length);
    assert.equal(summaryColumns, 2);

    // The finder's first listing answers only after a search was made: the search's results stay.
    let releaseListing;
    const listingHeld = new Promise((resolve) => { releaseListing = resolve; });
    await page.route('**/api/folders/list*', async (route) => {
      await listingHeld;
      await route.continue();
    });
    await page.click('#findProject');
    await page.fill('#projectSearch', 'demo-shop');
    await page.press('#projectSearch', 'Enter');
    await waitForText(page, '#finderResults', world.project);
    const lateListing = page.waitForResponse((response) => response.url().includes('/api/folders/list'));
    releaseListing();
    await (await lateListing).finished();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    await waitForText(page, '#finderResults', world.project);
    await page.unroute('**/api/folders/list*');
    await page.click('#closeFinder');
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Check the shop on small screens');
    await assertUsable(page, ['#approve', '#reanalyse']);
    await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    await assertUsable(page, ['#runState', '#terminal']);

    await page.click('.nav[data-view="history"]');
    await waitForText(page, '#historyList .history-task', 'Check the shop on small screens');
  });
});
