import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

test('after a completed job the outcome can be shared, and a failed share can be tried again', { timeout: 180000 }, async () => {
  const options = {
    world: {
      scenario: jobScenario({ stages: [{ name: 'Draft the plan', summary: 'Drafted the plan' }] }),
      settings: { betaDiagnosticsEnabled: true, autoCatalogUpdates: false },
    },
    ignoreConsole: (message) => message.endsWith('the server responded with a status of 502 (Bad Gateway)'),
  };
  await journey('feedback', options, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Plan a weekend baking schedule');
    const runId = await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    await page.locator('#feedbackPanel').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#sendFeedback').isDisabled(), true);

    // What the page does with each answer; sharing itself is the server's business.
    const answers = [
      { status: 502, body: { shared: false } },
      { status: 200, body: { shared: true } },
    ];
    const sent = [];
    await page.route(`**/api/run/${runId}/feedback`, (route) => {
      sent.push(JSON.parse(route.request().postData()));
      const answer = answers.shift();
      return route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    });
    await page.locator('.feedback-outcome').first().click();
    await page.fill('#feedbackNote', 'Line one\n<b>not markup</b>');
    await page.click('#sendFeedback');
    await waitForText(page, '#feedbackStatus', exactly('Couldn’t share this time.'));
    await waitForText(page, '#sendFeedback', exactly('Try again'));
    await page.click('#sendFeedback');
    await waitForText(page, '#feedbackStatus', exactly('Thanks — outcome shared with Marrowgate.'));
    await waitForText(page, '#sendFeedback', exactly('Shared ✓'));
    assert.equal(sent.length, 2);
    assert.equal(sent[1].note, 'Line one\n<b>not markup</b>');
    assert.deepEqual(sent.map((body) => body.outcome), ['yes', 'yes']);
  });
});
