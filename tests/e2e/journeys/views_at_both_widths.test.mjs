import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exactly, jobScenario, journey, openPage, waitForText } from '../lib/harness.mjs';

const VIEWS = [
  { view: 'run', ready: '#analyse' },
  { view: 'history', ready: '#historyList .empty' },
  { view: 'models', ready: '#modelList .model-card' },
  { view: 'settings', ready: '#diagnosticsPreview' },
];

test('every view fits 1280 and 390 pixels in both themes; settings and models answer', { timeout: 180000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Read the shop', summary: 'Read the shop' }] });
  await journey('views-at-both-widths', { world: { scenario } }, async ({ browser, origin }) => {
    const page = await openPage(browser, origin);
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 860 });
      for (const theme of ['light', 'dark']) {
        await page.evaluate((name) => {
          document.documentElement.dataset.theme = name;
        }, theme);
        for (const { view, ready } of VIEWS) {
          await page.click(`.nav[data-view="${view}"]`);
          await page.locator(ready).first().waitFor();
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `${view} at ${width}px, ${theme}: ${overflow}px too wide`);
        }
      }
    }

    // Settings: the overrun setting and beta diagnostics switch and say so.
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.click('.nav[data-view="settings"]');
    await waitForText(page, '#pauseOverForecastState', exactly('Off'));
    await page.click('#pauseOverForecastToggle');
    await waitForText(page, '#pauseOverForecastState', exactly('On'));
    assert.equal(await page.getAttribute('#pauseOverForecastToggle', 'aria-pressed'), 'true');
    await waitForText(page, '#diagnosticsState', exactly('Off'));
    await page.click('#diagnosticsToggle');
    await waitForText(page, '#diagnosticsState', exactly('On'));
    await waitForText(page, '#diagnosticsToggle', exactly('Turn off beta diagnostics'));

    // Models: the catalogue's providers, each with its four tiers.
    await page.click('.nav[data-view="models"]');
    await waitForText(page, '#catalogMeta', / catalogue · /);
    const cards = page.locator('#modelList .model-card');
    assert.ok((await cards.count()) >= 1);
    assert.equal(await cards.first().locator('.tier').count(), 4);
  });
});
