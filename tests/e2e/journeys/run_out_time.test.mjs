import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, rateLimits, waitForText,
} from '../lib/harness.mjs';

const MINUTE = 60000;
const RUNS_OUT = /^at the pace of the last \d+ min, runs out at (\d\d:\d\d) \(in [^)]+\)$/;

// Two projections made seconds apart (the chip's reading, then the forecast's) may fall either side
// of a minute: they agree when they are at most a minute apart.
function sameRunOut(a, b) {
  const minutes = (t) => Number(t.slice(0, 2)) * 60 + Number(t.slice(3));
  const apart = Math.abs(minutes(a) - minutes(b));
  assert.ok(Math.min(apart, 1440 - apart) <= 1, `${a} against ${b}`);
}

// The user's usage series as an earlier read left it: the 5-hour window at 95% half an hour ago.
function seedSeries(world) {
  const file = path.join(world.home, '.fernwhisk', 'usage-series.json');
  const reading = {
    at: new Date(Date.now() - 30 * MINUTE).toISOString(),
    provider: 'codex',
    window: '5-hour',
    durationMinutes: 300,
    remainingPercent: 95,
    resetsAt: null,
  };
  fs.writeFileSync(`${file}.tmp`, `${JSON.stringify({ readings: [reading] }, null, 2)}\n`);
  fs.renameSync(`${file}.tmp`, file);
}

test('the run-out time shows beside the window\'s bar and in the header chip, and follows the run', { timeout: 180000 }, async () => {
  const scenario = jobScenario({
    stages: [
      { name: 'Read the catalogue', summary: 'Read the catalogue', delayMs: 400 },
      // Long enough that the page reads usage again while the job still runs.
      { name: 'Summarise it', summary: 'Summarised the catalogue', delayMs: 8000 },
    ],
  });
  await journey('run-out-time', { world: { scenario } }, async ({ world, browser, origin }) => {
    seedSeries(world);
    const page = await openPage(browser, origin);
    // 95% half an hour ago and 70% now: 50 points an hour, out in about 84 minutes, before the
    // window resets in two hours.
    await waitForText(page, '#usagePill', /^PLUS · 5h 70% · Week 80% · 5h runs out \d\d:\d\d$/);
    const chipBefore = /(\d\d:\d\d)$/.exec(await page.textContent('#usagePill'))[1];

    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Summarise how the catalogue is built');
    const bar = page.locator('#forecastPanel .usage-window', { hasText: '5-hour' }).locator('.usage-run-out');
    const barBefore = RUNS_OUT.exec(await bar.textContent());
    assert.ok(barBefore, await bar.textContent());
    sameRunOut(barBefore[1], chipBefore);
    assert.equal(await page.locator('#forecastPanel .usage-window', { hasText: 'Weekly' }).locator('.usage-run-out').textContent(),
      'too few readings yet to project when it runs out');

    // The job's turns spend faster: the window is at 55% once they read it.
    fs.writeFileSync(path.join(world.env.TOVO_E2E_DIR, 'usage-normal.json'), JSON.stringify(rateLimits(45, 20)));
    await approveForecast(page);
    await waitForText(page, '#usagePill', /^PLUS · 5h 55% · Week 80% · 5h runs out \d\d:\d\d$/);
    assert.equal(await page.textContent('#runStateText'), 'Running');
    const chipDuring = /(\d\d:\d\d)$/.exec(await page.textContent('#usagePill'))[1];
    assert.notEqual(chipDuring, chipBefore);
    const barDuring = RUNS_OUT.exec(await bar.textContent());
    assert.ok(barDuring, await bar.textContent());
    sameRunOut(barDuring[1], chipDuring);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
  });
});
