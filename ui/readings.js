// Pure readings of the server's records that several panels share. No DOM here, so they run
// under node's test runner as they are.

import { remainingOf } from './format.js';

// A forecast the user approves at their own risk: capacity is tight, spent, or unknown.
export function isTight(forecast) {
  const fit = forecast && forecast.capacityFit;
  const state = fit && fit.state;
  return state === 'tight' || state === 'exhausted' || Boolean(forecast && forecast.usage && forecast.usage.available === false);
}

// The colour class of a forecast's capacity fit.
export function fitClass(fit) {
  const state = fit && fit.state;
  if (state === 'good') return 'good';
  if (state === 'close') return 'watch';
  if (state === 'exhausted') return 'bad';
  return 'warn';
}

// Which alert a paused job shows: 'interrupted', 'overrun', 'reserve', 'usage' or, for any other
// pause the provider caused, 'provider'.
export function capacityAlertKind(reason, reserve, usage) {
  if (reason === 'interrupted_run') return 'interrupted';
  if (reason === 'over_forecast') return 'overrun';
  if (reason === 'handoff_reserve' || (reserve && reserve.state === 'reserve')) return 'reserve';
  if (reason === 'usage_limit' || (usage && usage.available === false)) return 'usage';
  if (reason) return 'provider';
  return 'usage';
}

// When the capacity a paused job waits for comes back: the pause's own time, else the reserve's
// window, else the first spent usage window, else the limiting one.
export function resetTimeFor(pause, reserve, usage) {
  if (pause && pause.resetAt) return pause.resetAt;
  const reserveWindow = reserve && reserve.limitingWindow;
  if (reserveWindow && (reserveWindow.resetsAt || reserveWindow.resetAt)) return reserveWindow.resetsAt || reserveWindow.resetAt;
  if (usage) {
    const windows = Array.isArray(usage.windows) ? usage.windows : [];
    const spent = windows.find((window) => remainingOf(window) !== null && window.remainingPercent <= 0) || usage.limitingWindow;
    if (spent && spent.resetsAt) return spent.resetsAt;
    if (usage.limitingWindow && usage.limitingWindow.resetsAt) return usage.limitingWindow.resetsAt;
  }
  return null;
}

// The pauses a job may continue from by itself once capacity returns.
export const AUTO_CONTINUE_REASONS = new Set(['usage_limit', 'handoff_reserve']);

// A message of the live stream as its event object, or null when it is not one.
export function parseLiveEvent(data) {
  let event;
  try {
    event = JSON.parse(data);
  } catch {
    return null;
  }
  return event && typeof event === 'object' ? event : null;
}
