import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, logLines, openPage, waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'Survey the storefront', summary: 'Surveyed the storefront pages' },
  { name: 'Check the order flow', summary: 'Checked the order flow end to end' },
  { name: 'Report the gaps', summary: 'Reported two gaps in checkout' },
];

// Whether the whole element lies inside the window as it is scrolled now.
async function inViewport(locator) {
  return locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth;
  });
}

test('a run that reaches the handoff reserve pauses, hands off through the clipboard and continues once capacity returns', { timeout: 240000 }, async () => {
  const options = {
    // The scout and the first step run; before the second step usage sits inside the reserve.
    world: { scenario: jobScenario({ stages: STAGES }), capacityDropAfterTurns: 2 },
    permissions: ['clipboard-read', 'clipboard-write'],
    // Chromium reports the refused forecast's answer on the console; the page itself logs nothing.
    ignoreConsole: (message) => message.endsWith('Failed to load resource: the server responded with a status of 409 (Conflict)'),
  };
  await journey('handoff-reserve-pause', options, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);

    // With the reserve already reached, the server refuses the forecast: the reason shows beside
    // the form the user just sent, and the form stays usable.
    const dropAfter = path.join(world.env.TOVO_E2E_DIR, 'capacity-drop-after');
    fs.writeFileSync(dropAfter, '0');
    await page.fill('#task', 'Audit the shop checkout and report what is missing');
    await page.click('#analyse');
    await waitForText(page, '#forecastState', exactly('Analysis unavailable'));
    const refusal = page.locator('#forecastContent .forecast-error[role="alert"]');
    assert.equal(await refusal.textContent(),
      'Tovo is protecting the final 5% of provider capacity. Forecast analysis is paused until capacity recovers.');
    assert.equal(await inViewport(refusal), true, 'the refusal is on screen');
    assert.equal(await page.locator('#analyse').isDisabled(), false);
    assert.equal(await page.locator('#approve').isDisabled(), true);
    fs.writeFileSync(dropAfter, '2');

    await analyseObjective(page, 'Audit the shop checkout and report what is missing');
    await approveForecast(page);

    await waitForText(page, '#runStateText', exactly('Handoff reserve'), 90000);
    await page.locator('#capacityAlert').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#capacityTitle'), 'Tovo protected your final 5% of Codex capacity');
    assert.equal(await page.title(), 'Tovo paused — handoff reserve');
    assert.equal(await page.textContent('#pageTitle'), 'Ready to continue');
    assert.match(await page.textContent('#capacityDetails'), /5-hour\s*3% remaining/);
    assert.match(await page.textContent('#usagePill'), /5h 3%/);
    assert.equal(await page.locator('#usagePill').getAttribute('class'), 'pill usage-pill critical');
    const continueButton = page.locator('#continueJob');
    assert.equal(await continueButton.isDisabled(), true);
    assert.equal(await continueButton.textContent(), 'Protected reserve active…');

    // Checking again while the reserve holds changes nothing.
    await page.click('#refreshCapacity');
    await page.locator('#refreshCapacity:not([disabled])').waitFor();
    assert.equal(await continueButton.isDisabled(), true);

    await page.click('#copyHandoff');
    await waitForText(page, '#copyHandoff', exactly('Copied for ChatGPT ✓'));
    const prompt = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(prompt.startsWith(`Continue the Tovo job in the project located at: ${world.project}`), prompt);
    await waitForText(page, '#handoffLocation', 'ChatGPT handoff ready');
    await waitForText(page, '#copyHandoff', exactly('Copy ChatGPT handoff'));

    world.restoreCapacity();
    await page.click('#refreshCapacity');
    await waitForText(page, '#runStateText', exactly('Ready to continue'));
    assert.equal(await continueButton.isDisabled(), false);
    assert.equal(await page.title(), 'Tovo — capacity restored');

    await continueButton.click();
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    assert.equal(await page.locator('#capacityAlert').isHidden(), true);
    assert.equal(await page.textContent('#liveProgressCount'), '3 / 3 steps');
    const lines = await logLines(page);
    assert.ok(lines.includes('↳ Continuing the preserved execution…'));
    for (const stage of STAGES) assert.equal(lines.filter((line) => line === `✓ ${stage.summary}`).length, 1, stage.name);
  });
});
