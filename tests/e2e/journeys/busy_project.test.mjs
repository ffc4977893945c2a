import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

const FIRST = 'Explain how prices are shown in the shop';
const SECOND = 'Rename the cookie list';

// The browser logs the refusal the journey asks for.
const refusal = (message) => message.includes('status of 409 (Conflict)');

test('a second job in a project whose job runs is refused, and the page offers to watch the running one', { timeout: 240000 }, async () => {
  const scenario = jobScenario({
    stages: [
      { name: 'List the product pages', summary: 'Listed five product pages', delayMs: 9000 },
      { name: 'Read the price table', summary: 'Read the price table module', delayMs: 400 },
    ],
  });
  // The agent answers turns in order: the second objective's scout turn comes while the first
  // job's first stage is under way.
  scenario.turns.splice(2, 0, scenario.turns[0]);
  await journey('busy-project', { world: { scenario }, ignoreConsole: refusal }, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, FIRST);
    await approveForecast(page);
    await waitForText(page, '#terminal', '[1/2] List the product pages');

    await analyseObjective(page, SECOND);
    const answer = page.waitForResponse((response) => response.url().endsWith('/api/objective/approve'));
    await page.click('#approve');
    assert.equal((await answer).status(), 409);
    await waitForText(page, '#busyProject', `A Tovo job is already running in this project: ${FIRST}.`);

    await page.click('#watchRunning');
    await page.locator('#busyProject').waitFor({ state: 'hidden' });
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    const log = await page.locator('#terminal').textContent();
    assert.ok(log.includes('✓ Read the price table module'));
    assert.ok(!log.includes(SECOND));
  });
});
