import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, logLines, openPage, waitForText,
} from '../lib/harness.mjs';

// Each payload would set a flag on the window if the page ever treated it as markup.
const IMG = '<img src=x onerror="window.__tovoInjected=(window.__tovoInjected||0)+1">';
const SCRIPT = '<script>window.__tovoInjected=(window.__tovoInjected||0)+1</script>';
const FOLDER = '<img src=x onerror=window.__tovoInjected=1>';
const OBJECTIVE = `Check the banner text ${IMG} and ${SCRIPT} on the shop page`;
const STAGES = [
  { name: `Read the banner ${IMG}`, summary: `Banner shows ${IMG} literally` },
  { name: 'Check the footer script', summary: `Footer holds ${SCRIPT}` },
];

async function assertNothingRan(page) {
  const state = await page.evaluate(() => ({
    flag: window.__tovoInjected ?? null,
    images: [...document.images].map((image) => image.getAttribute('src')),
    scripts: [...document.scripts].map((script) => script.getAttribute('src')),
  }));
  assert.equal(state.flag, null);
  assert.deepEqual(state.images, ['/tovo-wordmark.svg']);
  assert.deepEqual(state.scripts, ['/app.js']);
}

test('objective texts, folder names and agent output holding markup show as text and run nothing', { timeout: 240000 }, async () => {
  const options = { world: { scenario: jobScenario({ summary: `Banner audit ${SCRIPT}`, stages: STAGES }), extraFolders: [FOLDER] } };
  await journey('markup-as-text', options, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);

    await page.click('#findProject');
    await page.locator('#finderRoots .root-chip', { hasText: exactly('Projects') }).click();
    await waitForText(page, '#finderResults', FOLDER);
    await assertNothingRan(page);
    await page.click('#closeFinder');

    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, OBJECTIVE);
    assert.equal(await page.locator('.plan-row .plan-main strong').first().textContent(), STAGES[0].name);
    await assertNothingRan(page);

    await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    const lines = await logLines(page);
    assert.ok(lines.includes(`✓ Banner shows ${IMG} literally`), lines.join('\n'));
    assert.ok(lines.includes(`✓ Footer holds ${SCRIPT}`));
    assert.ok(lines.some((line) => line.includes(`Banner audit ${SCRIPT}`)), 'the scout summary line');

    await page.click('.nav[data-view="history"]');
    await waitForText(page, '#historyList .history-task', OBJECTIVE);
    await assertNothingRan(page);
  });
});
