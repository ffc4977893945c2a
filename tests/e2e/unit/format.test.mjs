// The page's pure helpers, run as the browser loads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatCredits, formatElapsed, plural, usagePillText } from '../../../ui/format.js';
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
