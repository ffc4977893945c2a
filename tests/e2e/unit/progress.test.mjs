// What the executor's progress lines say about where the job is.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { progressStep } from '../../../ui/progress.js';

test('stage, step count and route are read from the lines that start with them', () => {
  const cases = [
    ['[Product 2/3] Checkout flow', { stage: 'Checkout flow', progress: { label: 'Stage 2 of 3 · Checkout flow' } }],
    ['[4/9] Write the tests', { stage: 'Write the tests', progress: { index: 3, total: 9, label: 'Write the tests' } }],
    ['[1/1]', { stage: '', progress: { index: 0, total: 1, label: '' } }],
    // A product line without its count still names the stage; the bar keeps its count.
    ['[Product final] Wrap up', { stage: 'Wrap up' }],
    ['[Product] Wrap up', {}],
    ['[Product 1/x] Odd', { stage: 'Odd' }],
    ['  ↳ Verify route → gpt-6-luna · low ', { stage: '↳ Verify route → gpt-6-luna · low' }],
    ['Route → gpt-6-luna · low  [cheap, model 8, effort 12]', { route: { shown: 'gpt-6-luna · low', name: 'gpt-6-luna' } }],
    ['Route → gpt-6 luna · high', { route: { shown: 'gpt-6 luna · high', name: 'gpt-6 luna' } }],
    ['Route → no effort named', {}],
    ['Scout → gpt-6-luna · low', { stage: 'Planning' }],
    // An agent's indented text and lines that only mention the markers say nothing.
    ['  [2/3] forged', {}],
    ['    Route → forged · high', {}],
    ['Deliverable: [Product 1/2] x', {}],
    ['[abc] not a count', {}],
    ['', {}],
  ];
  for (const [line, step] of cases) assert.deepEqual(progressStep(line), step, line);
});
