// The settings view: beta diagnostics (and the consent dialog) and the re-approval preference.

import { api, errorText, query } from './api.js';
import { $, el, openDialog, withBusy } from './dom.js';
import { chosenFolder } from './objective.js';
import { state } from './state.js';

export function refreshDiagnosticsBadge() {
  const on = Boolean(state.betaDiagnostics && state.betaDiagnostics.enabled);
  const badge = $('diagnosticsState');
  badge.textContent = on ? 'On' : 'Off';
  badge.classList.toggle('experimental', !on);
  $('diagnosticsToggle').textContent = on ? 'Turn off beta diagnostics' : 'Turn on beta diagnostics';
}

export async function loadDiagnosticsPreview() {
  const preview = $('diagnosticsPreview');
  try {
    const answer = await api(`/api/beta-diagnostics/preview${query({ cwd: chosenFolder() })}`);
    preview.textContent = JSON.stringify(answer.payload === undefined ? null : answer.payload, null, 2);
  } catch (error) {
    preview.textContent = errorText(error);
  }
}

export function openSettings() {
  refreshDiagnosticsBadge();
  loadDiagnosticsPreview();
  loadPreferences();
}

async function setDiagnostics(enabled) {
  const status = await api('/api/beta-diagnostics', { method: 'POST', body: { enabled } });
  state.betaDiagnostics = status;
  refreshDiagnosticsBadge();
  return status;
}

export async function toggleDiagnostics() {
  const enabled = !(state.betaDiagnostics && state.betaDiagnostics.enabled);
  await withBusy($('diagnosticsToggle'), null, async () => {
    try {
      await setDiagnostics(enabled);
    } catch (error) {
      $('diagnosticsPreview').textContent = errorText(error);
    }
  });
}

export function openConsent() {
  if (state.consentDismissed) return;
  openDialog($('betaConsent'), $('betaDecline'));
}

export async function decideConsent(enabled, button) {
  const dialog = $('betaConsent');
  const old = dialog.querySelector('.consent-error');
  if (old) old.remove();
  await withBusy(button, null, async () => {
    try {
      await setDiagnostics(enabled);
      dialog.close();
      if (enabled) loadDiagnosticsPreview();
    } catch (error) {
      $('diagnosticsPreview').textContent = errorText(error);
      dialog.querySelector('.actions').before(el('p', { className: 'consent-error finder-error', role: 'alert' }, errorText(error)));
    }
  });
}

function renderPreferences() {
  const on = Boolean(state.preferences && state.preferences.pauseOverForecast);
  const badge = $('pauseOverForecastState');
  badge.textContent = on ? 'On' : 'Off';
  badge.classList.toggle('experimental', !on);
  const button = $('pauseOverForecastToggle');
  button.textContent = on ? 'Let jobs run past their forecast' : 'Pause jobs that overrun their forecast';
  button.setAttribute('aria-pressed', String(on));
}

async function loadPreferences() {
  try {
    state.preferences = await api('/api/settings');
  } catch {
    state.preferences = null;
  }
  renderPreferences();
}

export async function togglePauseOverForecast() {
  const enabled = !(state.preferences && state.preferences.pauseOverForecast);
  await withBusy($('pauseOverForecastToggle'), null, async () => {
    try {
      state.preferences = await api('/api/settings', { method: 'POST', body: { pauseOverForecast: enabled } });
    } catch (error) {
      $('pauseOverForecastState').textContent = errorText(error);
      return;
    }
    renderPreferences();
  });
}
