// Readings of the server's records that decide what the panels show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AUTO_CONTINUE_REASONS, capacityAlertKind, fitClass, isTight, parseLiveEvent, resetTimeFor,
} from '../../../ui/readings.js';

test('a forecast is tight when its capacity fit says so or its usage is unknown', () => {
  const cases = [
    [null, false],
    [{}, false],
    [{ capacityFit: { state: 'good' } }, false],
    [{ capacityFit: { state: 'close' }, usage: { available: true } }, false],
    [{ capacityFit: { state: 'tight' } }, true],
    [{ capacityFit: { state: 'exhausted' } }, true],
    [{ capacityFit: { state: 'good' }, usage: { available: false } }, true],
    [{ usage: {} }, false],
  ];
  for (const [forecast, tight] of cases) assert.equal(isTight(forecast), tight, JSON.stringify(forecast));
  const classes = [['good', 'good'], ['close', 'watch'], ['exhausted', 'bad'], ['tight', 'warn'], [undefined, 'warn']];
  for (const [state, shown] of classes) assert.equal(fitClass({ state }), shown, String(state));
  assert.equal(fitClass(null), 'warn');
});

test('the alert a paused job shows follows its reason first, then its reserve and usage', () => {
  const reserve = { state: 'reserve' };
  const cases = [
    ['interrupted_run', reserve, { available: false }, 'interrupted'],
    ['over_forecast', reserve, null, 'overrun'],
    ['handoff_reserve', null, null, 'reserve'],
    [undefined, reserve, { available: false }, 'reserve'],
    ['usage_limit', null, { available: true }, 'usage'],
    [undefined, null, { available: false }, 'usage'],
    ['provider_error', { state: 'ok' }, { available: true }, 'provider'],
    [undefined, null, { available: true }, 'usage'],
    [null, null, null, 'usage'],
  ];
  for (const [reason, held, usage, kind] of cases) {
    assert.equal(capacityAlertKind(reason, held, usage), kind, `${reason} ${JSON.stringify(held)} ${JSON.stringify(usage)}`);
  }
  assert.deepEqual([...AUTO_CONTINUE_REASONS].sort(), ['handoff_reserve', 'usage_limit']);
});

test('the reset a paused job waits for', () => {
  const spent = { label: '5-hour', remainingPercent: 0, resetsAt: '2026-01-01T05:00:00Z' };
  const weekly = { label: 'Weekly', remainingPercent: 40, resetsAt: '2026-01-07T00:00:00Z' };
  const limiting = { label: 'Weekly', remainingPercent: 40, resetsAt: '2026-01-08T00:00:00Z' };
  const cases = [
    [{ resetAt: 'pause' }, { limitingWindow: { resetsAt: 'reserve' } }, { windows: [spent] }, 'pause'],
    [null, { limitingWindow: { resetsAt: 'reserve' } }, { windows: [spent] }, 'reserve'],
    [null, { limitingWindow: { resetAt: 'reserve-old' } }, null, 'reserve-old'],
    [null, null, { windows: [weekly, spent], limitingWindow: limiting }, spent.resetsAt],
    [null, null, { windows: [weekly], limitingWindow: limiting }, limiting.resetsAt],
    [null, null, { windows: [{ remainingPercent: 0 }], limitingWindow: limiting }, limiting.resetsAt],
    [null, null, { windows: 'none' }, null],
    [null, null, null, null],
  ];
  for (const [pause, reserve, usage, at] of cases) assert.equal(resetTimeFor(pause, reserve, usage), at, JSON.stringify([pause, reserve, usage]));
});

test('a stream message is an event only when it holds a JSON object', () => {
  assert.deepEqual(parseLiveEvent('{"id":"e1","kind":"heartbeat"}'), { id: 'e1', kind: 'heartbeat' });
  for (const data of ['', 'null', '42', '"text"', 'true', '{broken', undefined]) assert.equal(parseLiveEvent(data), null, String(data));
});
