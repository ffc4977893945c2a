import { test } from 'node:test';
import assert from 'node:assert/strict';
import { jobScenario, journey, waitForText } from '../lib/harness.mjs';

// Presses Tab `count` times and gives the ids (or tag names) of the focused elements that lie
// outside the dialog.
async function focusEscapes(page, dialogId, count) {
  const outside = [];
  for (let k = 0; k < count; k += 1) {
    await page.keyboard.press('Tab');
    const where = await page.evaluate((id) => {
      const active = document.activeElement;
      if (!active || active === document.body) return null;
      return document.getElementById(id).contains(active) ? null : active.id || active.tagName;
    }, dialogId);
    if (where) outside.push(where);
  }
  return outside;
}

test('both dialogs keep focus inside, close with Escape and give focus back', { timeout: 120000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Read the shop', summary: 'Read the shop' }] });
  // Diagnostics not decided yet: the consent dialog opens with the page.
  const world = { scenario, settings: { autoCatalogUpdates: false } };
  await journey('keyboard-dialogs', { world }, async ({ browser, origin }) => {
    const page = await browser.newPage();
    await page.goto(origin);
    await waitForText(page, '#statusPill', /^Ready · /);
    await page.locator('#betaConsent').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'betaDecline');
    assert.deepEqual(await focusEscapes(page, 'betaConsent', 8), []);
    await page.keyboard.press('Escape');
    await page.locator('#betaConsent').waitFor({ state: 'hidden' });

    // The finder, opened from the keyboard.
    await page.focus('#findProject');
    await page.keyboard.press('Enter');
    await page.locator('#projectFinder').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'projectSearch');
    await page.locator('#finderRoots .root-chip').first().waitFor();
    assert.deepEqual(await focusEscapes(page, 'projectFinder', 25), []);
    await page.keyboard.press('Escape');
    await page.locator('#projectFinder').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'findProject');

    // The consent dialog stays closed for this page after Escape, and Settings still offers the choice.
    await page.click('#clearProject');
    await page.waitForTimeout(500);
    assert.equal(await page.locator('#betaConsent').isVisible(), false);
  });
});
