import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, logLines, openPage, waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'Survey the storefront', summary: 'Surveyed the storefront pages' },
  { name: 'Check the order flow', summary: 'Checked the order flow end to end' },
  { name: 'Report the gaps', summary: 'Reported two gaps in checkout' },
];

test('a run that reaches the handoff reserve pauses, hands off through the clipboard and continues once capacity returns', { timeout: 240000 }, async () => {
  const options = {
    // The scout and the first step run; before the second step usage sits inside the reserve.
    world: { scenario: jobScenario({ stages: STAGES }), capacityDropAfterTurns: 2 },
    permissions: ['clipboard-read', 'clipboard-write'],
  };
  await journey('handoff-reserve-pause', options, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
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
