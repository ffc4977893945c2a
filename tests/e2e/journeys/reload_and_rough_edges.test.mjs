import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'List the product pages', summary: 'Listed five product pages', delayMs: 2500 },
  { name: 'Read the price table', summary: 'Read the price table module', delayMs: 2500 },
];

// WCAG contrast of two computed colours (opaque rgb()).
function contrastScript() {
  const channel = (value) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = (color) => {
    const [r, g, b] = color.match(/\d+(\.\d+)?/g).map(Number);
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  };
  const probe = document.createElement('span');
  document.body.append(probe);
  const resolve = (variable) => {
    probe.style.color = `var(${variable})`;
    return getComputedStyle(probe).color;
  };
  const muted = resolve('--muted');
  const result = {};
  for (const background of ['--bg', '--bg2', '--panel2']) result[`muted on ${background}`] = ratio(muted, resolve(background));
  probe.remove();
  const primary = getComputedStyle(document.getElementById('analyse'));
  result['primary button'] = ratio(primary.color, primary.backgroundColor);
  return result;
}

test('the project stays in the address through a reload, small spends show, colours pass AA, and a gone server is named', { timeout: 240000 }, async () => {
  const options = { world: { scenario: jobScenario({ stages: STAGES }) }, ignoreConsole: (message) => /net::ERR_/.test(message) };
  await journey('reload-and-rough-edges', options, async ({ world, ui, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    assert.equal(new URL(page.url()).searchParams.get('cwd'), world.project);
    await analyseObjective(page, 'Explain how prices are shown in the shop');
    await approveForecast(page);
    await waitForText(page, '#terminal', '[1/2] List the product pages');

    // A reload mid-run comes back to the project and follows its job.
    await page.reload();
    await waitForText(page, '#selectedContext', world.project);
    await waitForText(page, '#terminal', '[1/2] List the product pages');
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);

    for (const theme of ['light', 'dark']) {
      await page.evaluate((name) => {
        document.documentElement.dataset.theme = name;
      }, theme);
      for (const [what, value] of Object.entries(await page.evaluate(contrastScript))) {
        assert.ok(value >= 4.5, `${theme}: ${what} contrast ${value.toFixed(2)}:1`);
      }
    }

    // A spend below a tenth of a credit is not shown as nothing.
    await page.route('**/api/history*', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ summaries: [{ task: 'Tiny job', provider: 'codex', status: 'complete', at: '2026-01-01T00:00:00Z', credits: 0.008, forecastCredits: 0.01 }] }),
    }));
    await page.click('.nav[data-view="history"]');
    await waitForText(page, '#historyList', '0.008 actual');
    await waitForText(page, '#historyList', '0.01 forecast');
    await page.click('.nav[data-view="run"]');

    // With the server gone, the page says so and how to start it.
    await ui.stop();
    await page.fill('#task', 'Another objective');
    await page.click('#analyse');
    await waitForText(page, '#forecastContent', 'The Tovo server is not answering. Start it again with `tovo-ai ui` in a terminal');
  });
});
