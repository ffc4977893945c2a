// Tovo browser client: drives the single page against the local UI server's JSON API and its
// live event stream. Everything built from server data goes into the page as text nodes, never
// as markup, so objective texts, agent output, folder names and errors cannot inject HTML.
// This module wires the page's controls to the panels and starts the timers.

import { checkRunCapacity, chooseAutoContinue, continueJob, copyHandoff, drawCapacityAlert } from './capacity.js';
import { $, returnFocus, withBusy } from './dom.js';
import { chooseOutcome, sendFeedback } from './feedback.js';
import { browseFolder, closeFinder, openFinder, searchProjects } from './finder.js';
import { analyse, approve, openPausedJob, refreshForecastCapacity } from './forecast.js';
import { formatAge, formatElapsed } from './format.js';
import { loadHistory } from './history.js';
import { setRunState } from './live.js';
import { followLog, showEarlierLines } from './log.js';
import { refreshModels } from './models.js';
import { chooseProjectNative, forgetForecast, loadStatus, pickFolder, showEmptyContext } from './objective.js';
import { decideConsent, loadDiagnosticsPreview, toggleDiagnostics, togglePauseOverForecast } from './settings.js';
import { state } from './state.js';
import { QUIET_LIMIT_MS, syncRun } from './stream.js';
import { loadUsage } from './usage.js';
import { applyStoredTheme, showView, toggleTheme } from './views.js';

const TICK_MS = 1000;
const USAGE_POLL_MS = 30000;
const RUN_SYNC_MS = 5000;

function wireAdditions() {
  $('pauseOverForecastToggle').addEventListener('click', togglePauseOverForecast);
  $('autoContinue').addEventListener('change', chooseAutoContinue);
}

function tick() {
  if (state.runStartedAt) $('elapsed').textContent = formatElapsed((state.runEndedAt || Date.now()) - state.runStartedAt);
  if (state.lastActivityAt) {
    const quiet = Date.now() - state.lastActivityAt;
    $('lastActivity').textContent = formatAge(Math.max(0, quiet));
    const streamQuiet = state.liveEventStream && state.lastStreamAt ? Date.now() - state.lastStreamAt : quiet;
    if (streamQuiet > QUIET_LIMIT_MS && state.runStateValue === 'running') setRunState('waiting', 'Waiting for provider…');
  }
  // Only the countdown moves: the message, the details and any selection stay.
  if (!$('capacityAlert').classList.contains('hidden')) drawCapacityAlert();
}

function wire() {
  for (const button of document.querySelectorAll('.nav')) button.addEventListener('click', () => showView(button.dataset.view));
  $('themeToggle').addEventListener('click', toggleTheme);

  $('clearProject').addEventListener('click', () => {
    showEmptyContext();
    loadStatus();
  });
  $('chooseProject').addEventListener('click', chooseProjectNative);
  $('findProject').addEventListener('click', openFinder);
  $('provider').addEventListener('change', () => {
    forgetForecast();
    loadUsage();
  });

  $('analyse').addEventListener('click', () => analyse($('analyse')));
  $('reanalyse').addEventListener('click', () => analyse($('reanalyse')));
  $('refreshForecastCapacity').addEventListener('click', refreshForecastCapacity);
  $('waitForecastCapacity').addEventListener('click', () => {
    $('forecastState').textContent = 'Waiting by choice · Check capacity after a reset or purchase';
  });
  $('approve').addEventListener('click', approve);

  $('terminal').addEventListener('scroll', followLog, { passive: true });
  $('logEarlier').addEventListener('click', showEarlierLines);
  $('copyHandoff').addEventListener('click', copyHandoff);
  $('refreshCapacity').addEventListener('click', () => withBusy($('refreshCapacity'), null, checkRunCapacity));
  $('continueJob').addEventListener('click', continueJob);
  $('resumeExisting').addEventListener('click', continueJob);
  $('openPausedJob').addEventListener('click', openPausedJob);

  for (const button of document.querySelectorAll('.feedback-outcome')) {
    button.setAttribute('aria-pressed', 'false');
    button.addEventListener('click', () => chooseOutcome(button));
  }
  $('sendFeedback').addEventListener('click', sendFeedback);

  $('refreshHistory').addEventListener('click', () => withBusy($('refreshHistory'), null, loadHistory));
  $('refreshModels').addEventListener('click', refreshModels);
  $('diagnosticsToggle').addEventListener('click', toggleDiagnostics);
  $('refreshDiagnosticsPreview').addEventListener('click', () => withBusy($('refreshDiagnosticsPreview'), null, loadDiagnosticsPreview));
  $('betaAccept').addEventListener('click', () => decideConsent(true, $('betaAccept')));
  $('betaDecline').addEventListener('click', () => decideConsent(false, $('betaDecline')));

  $('closeFinder').addEventListener('click', closeFinder);
  document.querySelector('[data-close-finder]').addEventListener('click', closeFinder);
  $('searchProjects').addEventListener('click', searchProjects);
  $('projectSearch').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      searchProjects();
    }
  });
  $('browseUp').addEventListener('click', () => {
    const parent = $('browseUp').dataset.parent;
    if (parent) browseFolder(parent);
  });
  $('useBrowseFolder').addEventListener('click', (event) => {
    if (state.currentBrowsePath) withBusy(event.currentTarget, null, () => pickFolder(state.currentBrowsePath));
  });
  $('projectFinder').addEventListener('close', () => returnFocus($('projectFinder')));
  $('betaConsent').addEventListener('cancel', () => {
    state.consentDismissed = true;
  });
  $('betaConsent').addEventListener('close', () => returnFocus($('betaConsent')));
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) loadUsage();
  });
}

function start() {
  applyStoredTheme();
  const addressFolder = new URL(window.location.href).searchParams.get('cwd');
  if (addressFolder) $('cwd').value = addressFolder;
  wire();
  wireAdditions();
  setInterval(tick, TICK_MS);
  setInterval(() => {
    if (!document.hidden) loadUsage();
  }, USAGE_POLL_MS);
  setInterval(syncRun, RUN_SYNC_MS);
  loadStatus();
}

start();
