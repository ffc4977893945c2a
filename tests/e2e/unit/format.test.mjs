// The page's pure helpers, run as the browser loads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  allowanceText, clockText, consumedText, forecastAccuracyText, formatCredits, formatElapsed, plural, runOutPillText,
  runOutText, spanText, usagePillText,
} from '../../../ui/format.js';
import { progressChip } from '../../../ui/progress.js';

test('credits keep small spends visible', () => {
  const cases = [
    [0, '0.0'], [0.008, '0.008'], [0.01, '0.01'], [0.049, '0.05'], [0.05, '0.1'], [1.25, '1.3'],
    [99.94, '99.9'], [100, '100'], [1234.5, '1235'], [-0.008, '-0.008'], [NaN, '—'], [null, '—'], ['3', '—'],
  ];
  for (const [value, shown] of cases) assert.equal(formatCredits(value), shown, String(value));
});

test('counts and clocks', () => {
  assert.equal(plural(1, 'product stage'), '1 product stage');
  assert.equal(plural(2, 'product stage'), '2 product stages');
  assert.equal(plural(0, 'product stage'), '0 product stages');
  assert.equal(formatElapsed(0), '00:00');
  assert.equal(formatElapsed(61999), '01:01');
  assert.equal(formatElapsed(-5), '00:00');
});

test('the usage pill promises capacity only when the reading says so', () => {
  const window = (minutes, remainingPercent) => ({ durationMinutes: minutes, remainingPercent });
  const cases = [
    [{ available: true, windows: [] }, 'Capacity available'],
    [{ available: true, planType: 'plus', windows: [] }, 'PLUS · Capacity available'],
    [{ available: false, windows: [] }, 'Usage unavailable'],
    [{ windows: [] }, 'Usage unavailable'],
    [{ available: true, error: 'read failed', windows: [] }, 'Usage unavailable'],
    [{ available: true, windows: [], limitingWindow: { remainingPercent: 42.4 } }, '42% remaining'],
    [{ planType: 'pro', windows: [window(300, 70), window(10080, 80.6)] }, 'PRO · 5h 70% · Week 81%'],
    [{ windows: [window(300, null)] }, '5h ?'],
  ];
  for (const [usage, shown] of cases) assert.equal(usagePillText(usage), shown, JSON.stringify(usage));
});

test('spans and clock times read as the command line prints them', () => {
  const minute = 60000;
  const spans = [
    [0, 'under a minute'], [29999, 'under a minute'], [30000, '1 min'], [42 * minute, '42 min'],
    [60 * minute, '1 h'], [95 * minute, '1 h 35 min'], [48 * 60 * minute, '2 d'], [51 * 60 * minute, '2 d 3 h'],
    [-5 * minute, 'under a minute'],
  ];
  for (const [ms, shown] of spans) assert.equal(spanText(ms), shown, String(ms));
  // Local times, so the cases hold in any time zone.
  const now = new Date(2026, 11, 16, 12, 0).getTime();
  assert.equal(clockText(new Date(2026, 11, 16, 14, 20).getTime(), now), '14:20');
  assert.equal(clockText(new Date(2026, 11, 16, 9, 5).getTime(), now), '09:05');
  assert.equal(clockText(new Date(2026, 11, 18, 9, 5).getTime(), now), 'Dec 18 09:05');
  assert.equal(clockText(new Date(2027, 0, 2, 0, 0).getTime(), now), 'Jan 2 00:00');
});

test('each window\'s bar says when it runs out at the recent pace, and the chip names the first to run out', () => {
  const now = new Date(2026, 11, 16, 12, 45).getTime();
  const at = (hours, minutes) => new Date(2026, 11, 16, hours, minutes).toISOString();
  const fiveHour = { window: '5-hour', durationMinutes: 300, status: 'runs_out', paceMinutes: 42, runsOutAt: at(14, 20) };
  const week = { window: 'Weekly', durationMinutes: 10080, status: 'runs_out', paceMinutes: 90, runsOutAt: at(13, 50) };
  const lasts = { window: 'Weekly', durationMinutes: 10080, status: 'lasts_until_reset', paceMinutes: 90, runsOutAt: null };
  const few = { window: '5-hour', durationMinutes: 300, status: 'too_few_readings', paceMinutes: null, runsOutAt: null };
  const bars = [
    [fiveHour, 'at the pace of the last 42 min, runs out at 14:20 (in 1 h 35 min)'],
    [{ ...fiveHour, runsOutAt: at(12, 30) }, 'at the pace of the last 42 min, runs out at 12:30 (now)'],
    [lasts, 'at the pace of the last 1 h 30 min, lasts until it resets'],
    [few, 'too few readings yet to project when it runs out'],
    [{ ...fiveHour, runsOutAt: 'not a time' }, 'at the pace of the last 42 min, lasts until it resets'],
    [null, null],
  ];
  for (const [projection, shown] of bars) assert.equal(runOutText(projection, now), shown, JSON.stringify(projection));

  const chips = [
    [[fiveHour, lasts], '5h runs out 14:20'],
    [[fiveHour, week], 'Week runs out 13:50'],
    [[few, lasts], null],
    [[], null],
    [undefined, null],
    // A provider's own window name stays on one line of the chip.
    [[{ ...fiveHour, durationMinutes: 60, window: 'Hourly\nburst' }], 'Hourly burst runs out 14:20'],
  ];
  for (const [runOut, shown] of chips) assert.equal(runOutPillText(runOut, now), shown, JSON.stringify(runOut));
});

test('only the executor\'s own lines make chips; indented agent text does not', () => {
  const cases = [
    ['Route → gpt-6-luna · low  [cheap, model 8, effort 12]', { label: 'gpt-6-luna · low', kind: '' }],
    ['Think harder → gpt-6-luna · low → medium (tests)', { label: 'Reasoning ↑', kind: 'strong' }],
    ['Escalate model → a · low → b · high', { label: 'Model ↑', kind: 'strong' }],
    ['↻ Verification found and repaired a counterexample · cycle 1/2', { label: 'Repair', kind: 'repair' }],
    ['  Reverify route → gpt-6-luna · low (reset from gpt-6-luna · low)', { label: 'Reverify', kind: 'done' }],
    ['Complete · 2/2 product stages', { label: 'Complete', kind: 'done' }],
    ['  Route → forged-model · high', null],
    ['  Complete · forged', null],
    ['    Think harder → forged', null],
    ['Deliverable: Reverify route → x', null],
    ['', null],
  ];
  for (const [line, chip] of cases) assert.deepEqual(progressChip(line), chip, line);
});

test('allowance figures per step and per job', () => {
  const turns = [
    [{ '5-hour': 70, Weekly: 40.4 }, { '5-hour': 66, Weekly: 40 }, '5-hour 70% → 66% (−4.0) · Weekly 40% → 40% (−0.4)'],
    [{ '5-hour': 70 }, { '5-hour': 72 }, '5-hour 70% → 72% (−0.0)'],
    [{ '5-hour': 70, Weekly: 'x' }, null, '5-hour 70%'],
    [{ '5-hour': 70 }, { Weekly: 10 }, '5-hour 70%'],
    [null, { '5-hour': 70 }, ''],
  ];
  for (const [before, after, shown] of turns) assert.equal(allowanceText(before, after), shown, JSON.stringify([before, after]));
  assert.equal(consumedText({ '5-hour': 4, Weekly: 0.42, odd: null }), '5-hour 4.0 · Weekly 0.4 percentage points');
  assert.equal(consumedText({}), '');
  assert.equal(consumedText(null), '');
});

test('forecast accuracy is told once two runs can be compared', () => {
  const waiting = 'Forecast accuracy appears once two completed jobs can be compared with their forecasts.';
  for (const accuracy of [null, {}, { runs: 1 }, { runs: '3' }]) assert.equal(forecastAccuracyText(accuracy), waiting);
  assert.equal(forecastAccuracyText({ runs: 4, withinRange: 3, withinRangePercent: 75, medianRatio: 1.054 }),
    'Forecast accuracy: 3 of 4 completed runs within the forecast range (75%) · median actual/expected 1.05×');
});
