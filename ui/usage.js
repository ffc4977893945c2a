// The provider's usage: the header pill, the usage bars and their run-out lines.

import { api, query } from './api.js';
import { $, el } from './dom.js';
import { formatReset, remainingOf, runOutPillText, runOutText, text, usagePillText } from './format.js';
import { state } from './state.js';

function runOutFor(provider, label) {
  if (provider && provider !== state.runOutProvider) return null;
  return state.runOutList.find((projection) => projection && projection.window === label) || null;
}

function runOutLineText(provider, label) {
  return runOutText(runOutFor(provider, label), Date.now());
}

// Keeps the projections of a usage answer and redraws every bar's run-out line from them.
function keepRunOut(usage) {
  if (!usage || !Array.isArray(usage.runOut)) return;
  state.runOutProvider = usage.provider || null;
  state.runOutList = usage.runOut;
  for (const node of document.querySelectorAll('.usage-run-out')) {
    node.textContent = runOutLineText(node.dataset.provider, node.dataset.window) || '';
  }
}

function usageWindowRow(window, provider) {
  const remaining = remainingOf(window);
  let value = remaining === null ? 'Unknown' : `${Math.round(remaining)}% remaining`;
  if (window.resetsAt) value += ` · ${formatReset(window.resetsAt)}`;
  const width = remaining === null ? 0 : Math.min(100, Math.max(0, remaining));
  const bar = el('i');
  bar.style.width = `${width}%`;
  return el('div', { className: 'usage-window' },
    el('div', { className: 'usage-head' }, el('span', null, text(window.label) || 'Usage window'), el('span', null, value)),
    el('div', { className: 'usage-track' }, bar),
    el('p', { className: 'usage-run-out', 'data-provider': text(provider), 'data-window': text(window.label) },
      runOutLineText(provider, window.label)));
}

// The usage bars of a usage record, or the note that stands in for them.
export function usageWindows(usage) {
  if (!usage) return [el('p', { className: 'reset-note' }, 'Usage unavailable.')];
  const windows = Array.isArray(usage.windows) ? usage.windows : [];
  if (!windows.length) {
    return [el('p', { className: 'reset-note' }, usage.error ? text(usage.error) : 'Provider did not expose usage windows.')];
  }
  return windows.map((window) => usageWindowRow(window, usage.provider));
}

export function renderUsagePill(usage) {
  const pill = $('usagePill');
  pill.classList.remove('warn', 'critical');
  if (!usage || typeof usage !== 'object') {
    pill.textContent = 'Usage unavailable';
    return;
  }
  // The window that runs out first at the recent pace, from the latest projections of this provider.
  const windows = Array.isArray(usage.windows) ? usage.windows : [];
  const runOut = windows.length && (!usage.provider || usage.provider === state.runOutProvider) ? runOutPillText(state.runOutList, Date.now()) : null;
  pill.textContent = runOut ? `${usagePillText(usage)} · ${runOut}` : usagePillText(usage);
  const remaining = remainingOf(usage.limitingWindow);
  if (remaining !== null && remaining <= 5) pill.classList.add('critical');
  else if (remaining !== null && remaining < 20) pill.classList.add('warn');
}

export async function loadUsage() {
  const seq = ++state.usageSeq;
  const provider = $('provider').value || 'codex';
  try {
    const usage = await api(`/api/usage${query({ provider })}`);
    if (seq === state.usageSeq) {
      keepRunOut(usage);
      renderUsagePill(usage);
    }
  } catch {
    if (seq === state.usageSeq) renderUsagePill(null);
  }
}
