// Tovo browser client: drives the single page against the local UI server's JSON API and its
// live event stream. Everything built from server data goes into the page as text nodes, never
// as markup, so objective texts, agent output, folder names and errors cannot inject HTML.

import {
  formatAge, formatBalance, formatCredits, formatElapsed, formatLocal, formatReset, isNumber, plural, remainingOf,
  runOutPillText, runOutText, text, toNumber, usagePillText,
} from './format.js';
import { api, errorText, query, runPath } from './api.js';
import {
  $, el, fill, openDialog, returnFocus, setTextIfChanged, svgNode, withBusy, writeClipboard,
} from './dom.js';
import { progressChip } from './progress.js';

const THEME_KEY = 'tovo-theme';
const TICK_MS = 1000;
const USAGE_POLL_MS = 30000;
const RUN_SYNC_MS = 5000;
const CAPACITY_POLL_MS = 30000;
const COPY_LABEL_MS = 1800;
// How long a live stream may stay silent (heartbeats included) before the page calls it lost.
// `?quietMs=` in the address shortens it, so the behaviour can be seen without a long wait.
const QUIET_LIMIT_MS = (() => {
  const asked = Number(new URL(window.location.href).searchParams.get('quietMs'));
  return Number.isFinite(asked) && asked > 0 ? asked : 90000;
})();
const SEEN_IDS_MAX = 3000;
const SEEN_IDS_KEEP = 1500;
const MAX_CHIPS = 80;
const LOG_SHOWN_MAX = 1000;
const LOG_KEPT_MAX = 20000;
const LOG_EARLIER_STEP = 500;
const LOG_FOLLOW_SLACK_PX = 24;
const LOG_HIDDEN_FLUSH_MS = 250;

const VIEW_TITLES = {
  run: 'Where are we going?',
  history: 'Job history',
  models: 'Model catalogue',
  settings: 'Settings',
};

// ---- client state ----

let liveEventStream = null;
let liveEventIds = new Set();
let lastEventId = null;
let liveProgressIndex = 0;
let liveProgressTotal = 0;
let liveProductCurrent = 'Waiting for an objective';
let currentStatus = null;
let currentRun = null;
let currentForecast = null;
let currentResumable = null;
let runStartedAt = null;
let runEndedAt = null;
let clockProvisional = false;
let lastActivityAt = null;
// When the live stream last said anything, heartbeats included: a provider may be quiet for
// minutes while the stream stays healthy.
let lastStreamAt = null;
let currentBrowsePath = null;
// Each listing or search the finder asks for takes a ticket; an answer that arrives after a newer
// request was made is dropped, so a slow listing never replaces the results of a later search.
let finderTicket = 0;
let lastRunWorkspace = null;
let capacityUsage = null;
let currentPause = null;
let capacityReserve = null;
let capacityReady = false;
let betaDiagnostics = null;
let feedbackOutcome = null;
let runStateValue = 'idle';
let logFresh = true;
// The execution log's lines waiting for the next frame, the lines taken out of the document, and
// whether the view follows the end.
const liveLog = { pending: [], earlier: [], following: true, frame: 0, timer: 0 };
let streamLost = false;
// The event the page last had when its stream broke, until a reconnect or the run's end has looked
// for a gap after it. The browser reconnects after that event, and the server replays from there
// if it still holds it; if it does not, the lines in between are lost to this tab, and the page
// says so instead of leaving a silent gap.
let gapCheckAfter = null;
// A found gap is told once the replay of what the server kept has shown (its last event id), so
// the notice lands after the replayed lines, in view, not above them.
let gapNoticeAfter = null;
let continueBusy = false;
let copyBusy = false;
let usageSeq = 0;
let capacityTimer = null;
let capacityAlertMessage = null;

// ---- small helpers ----

// ---- formatting ----

// The latest run-out projections (the usage answer's `runOut`) and the provider they are of.
let runOutProvider = null;
let runOutList = [];

function runOutFor(provider, label) {
  if (provider && provider !== runOutProvider) return null;
  return runOutList.find((projection) => projection && projection.window === label) || null;
}

function runOutLineText(provider, label) {
  return runOutText(runOutFor(provider, label), Date.now());
}

// Keeps the projections of a usage answer and redraws every bar's run-out line from them.
function keepRunOut(usage) {
  if (!usage || !Array.isArray(usage.runOut)) return;
  runOutProvider = usage.provider || null;
  runOutList = usage.runOut;
  for (const node of document.querySelectorAll('.usage-run-out')) {
    node.textContent = runOutLineText(node.dataset.provider, node.dataset.window) || '';
  }
}

function usageWindowRow(window, provider) {
  const remaining = remainingOf(window);
  let value = remaining === null ? 'Unknown' : `${Math.round(remaining)}% remaining`;
  if (window.resetsAt) value += ` · ${formatReset(window.resetsAt)}`;
  const width = remaining === null ? 0 : Math.min(100, Math.max(0, remaining));
  const fill = el('i');
  fill.style.width = `${width}%`;
  return el('div', { className: 'usage-window' },
    el('div', { className: 'usage-head' }, el('span', null, text(window.label) || 'Usage window'), el('span', null, value)),
    el('div', { className: 'usage-track' }, fill),
    el('p', { className: 'usage-run-out', 'data-provider': text(provider), 'data-window': text(window.label) },
      runOutLineText(provider, window.label)));
}

// The usage bars of a usage record, or the note that stands in for them.
function usageWindows(usage) {
  if (!usage) return [el('p', { className: 'reset-note' }, 'Usage unavailable.')];
  const windows = Array.isArray(usage.windows) ? usage.windows : [];
  if (!windows.length) {
    return [el('p', { className: 'reset-note' }, usage.error ? text(usage.error) : 'Provider did not expose usage windows.')];
  }
  return windows.map((window) => usageWindowRow(window, usage.provider));
}

// ---- theme and navigation ----

function applyStoredTheme() {
  let theme = null;
  try {
    theme = localStorage.getItem(THEME_KEY);
  } catch {
    theme = null;
  }
  if (theme === 'dark' || theme === 'light') document.documentElement.dataset.theme = theme;
}

function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  document.documentElement.dataset.theme = next;
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch {
    // The theme still applies for this page.
  }
}

function showView(name) {
  for (const button of document.querySelectorAll('.nav')) {
    const active = button.dataset.view === name;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const view of document.querySelectorAll('.view')) view.classList.toggle('active', view.id === `${name}View`);
  $('pageTitle').textContent = VIEW_TITLES[name] || VIEW_TITLES.run;
  if (name === 'history') loadHistory();
  else if (name === 'models') loadModels();
  else if (name === 'settings') openSettings();
}

function objectiveViewShowing() {
  return $('runView').classList.contains('active');
}

// ---- project context ----

function chosenFolder() {
  return $('cwd').value || null;
}

// The chosen project is kept in the address too, so a reload or a second tab opened from it
// finds the same project and its job.
function setChosenFolder(path) {
  $('cwd').value = path || '';
  const address = new URL(window.location.href);
  if (path) address.searchParams.set('cwd', path);
  else address.searchParams.delete('cwd');
  if (address.href !== window.location.href) history.replaceState(null, '', address.href);
}

function setActiveChoice(id) {
  for (const choice of document.querySelectorAll('.context-choice')) choice.classList.toggle('active', choice.id === id);
}

function setNotice(variant, title, detail) {
  const notice = $('projectNotice');
  notice.className = `project-notice ${variant}`;
  fill(notice, el('strong', null, title), detail ? el('span', null, detail) : null);
}

function clearNotice() {
  const notice = $('projectNotice');
  notice.className = 'project-notice hidden';
  notice.replaceChildren();
}

function resetSelectedContext() {
  const line = $('selectedContext');
  line.className = 'selected-context';
  line.replaceChildren(
    el('span', { className: 'context-dot', 'aria-hidden': 'true' }),
    el('div', { className: 'context-text' },
      el('strong', null, 'No project selected'),
      el('span', null, 'Tovo will decide whether this objective needs a project or managed reasoning workspace.')));
}

function showSelectedContext(folder, repo) {
  let detail;
  if (repo && repo.isGitRepo) {
    detail = 'Git project ready';
  } else {
    const files = repo && isNumber(repo.trackedFiles) ? repo.trackedFiles : 0;
    detail = `Downloaded/local folder · ${files} files`;
  }
  const languages = repo && Array.isArray(repo.languages) ? repo.languages.filter(Boolean) : [];
  if (languages.length) detail += ` · ${languages.join(', ')}`;
  const line = $('selectedContext');
  line.className = 'selected-context selected';
  line.replaceChildren(
    el('span', { className: 'context-dot', 'aria-hidden': 'true' }),
    el('div', { className: 'context-text' }, el('strong', null, folder), el('span', null, detail)),
    el('button', {
      type: 'button',
      id: 'removeContext',
      className: 'btn ghost small',
      onclick: () => {
        showEmptyContext();
        loadStatus();
      },
    }, 'Remove'));
  setActiveChoice(null);
}

function forgetForecast() {
  currentForecast = null;
  hideBusyProject();
  $('forecastPanel').classList.add('hidden');
}

function showEmptyContext() {
  demoteLivePanel();
  setChosenFolder('');
  resetSelectedContext();
  setActiveChoice('clearProject');
  clearNotice();
  forgetForecast();
  currentResumable = null;
  $('resumePanel').classList.add('hidden');
  // The workspace of a job that is no longer followed is not the context any more.
  if (runStateValue !== 'running' && runStateValue !== 'waiting') $('runWorkspace').classList.add('hidden');
}

function showWorkspace(context, label) {
  const box = $('runWorkspace');
  if (!context || !context.cwd) {
    box.classList.add('hidden');
    return;
  }
  lastRunWorkspace = context.cwd;
  const name = label || context.label || (context.managed ? 'Tovo workspace' : 'Existing project');
  const actions = Array.isArray(context.externalActions) ? context.externalActions.filter(Boolean) : [];
  fill(box,
    el('strong', null, name),
    el('code', null, context.cwd),
    context.created ? el('span', { className: 'muted' }, 'created for this objective') : null,
    actions.length ? el('span', { className: 'muted' }, `External actions: ${actions.join(', ')}`) : null);
  box.classList.remove('hidden');
}

// ---- status, usage and diagnostics badge ----

async function loadStatus() {
  try {
    const status = await api(`/api/status${query({ cwd: chosenFolder() })}`);
    applyStatus(status);
  } catch {
    $('statusPill').textContent = 'Needs setup';
    loadUsage();
    return;
  }
  if (chosenFolder()) await loadResumable();
  loadUsage();
}

function applyStatus(status) {
  currentStatus = status;
  betaDiagnostics = status.betaDiagnostics || null;
  if (status.version) $('version').textContent = `v${status.version}`;

  const select = $('provider');
  const previous = select.value;
  const providers = Array.isArray(status.providers) ? status.providers : [];
  select.replaceChildren(...providers.map((provider) => {
    const label = text(provider.label || provider.id) + (provider.status === 'experimental' ? ' · experimental' : '');
    return el('option', { value: text(provider.id) }, label);
  }));
  if (previous && providers.some((provider) => provider.id === previous)) select.value = previous;
  else if (status.provider && providers.some((provider) => provider.id === status.provider)) select.value = status.provider;

  const source = status.catalog && status.catalog.source ? status.catalog.source : 'bundled';
  $('statusPill').textContent = `Ready · ${source} catalogue`;
  refreshDiagnosticsBadge();
  if (betaDiagnostics && !betaDiagnostics.decided) openConsent();

  if (status.cwd && status.repo) {
    setChosenFolder(status.cwd);
    showSelectedContext(status.cwd, status.repo);
    if (!status.repo.isGitRepo) {
      setNotice('prepare', 'Downloaded/local folder.', 'Tovo will prepare a safe local Git baseline during analysis.');
    } else {
      clearNotice();
    }
  } else if (!status.cwd && !chosenFolder()) {
    showEmptyContext();
  }
}

function renderUsagePill(usage) {
  const pill = $('usagePill');
  pill.classList.remove('warn', 'critical');
  if (!usage || typeof usage !== 'object') {
    pill.textContent = 'Usage unavailable';
    return;
  }
  // The window that runs out first at the recent pace, from the latest projections of this provider.
  const windows = Array.isArray(usage.windows) ? usage.windows : [];
  const runOut = windows.length && (!usage.provider || usage.provider === runOutProvider) ? runOutPillText(runOutList, Date.now()) : null;
  pill.textContent = runOut ? `${usagePillText(usage)} · ${runOut}` : usagePillText(usage);
  const remaining = remainingOf(usage.limitingWindow);
  if (remaining !== null && remaining <= 5) pill.classList.add('critical');
  else if (remaining !== null && remaining < 20) pill.classList.add('warn');
}

async function loadUsage() {
  const seq = ++usageSeq;
  const provider = $('provider').value || 'codex';
  try {
    const usage = await api(`/api/usage${query({ provider })}`);
    if (seq === usageSeq) {
      keepRunOut(usage);
      renderUsagePill(usage);
    }
  } catch {
    if (seq === usageSeq) renderUsagePill(null);
  }
}

function refreshDiagnosticsBadge() {
  const on = Boolean(betaDiagnostics && betaDiagnostics.enabled);
  const badge = $('diagnosticsState');
  badge.textContent = on ? 'On' : 'Off';
  badge.classList.toggle('experimental', !on);
  $('diagnosticsToggle').textContent = on ? 'Turn off beta diagnostics' : 'Turn on beta diagnostics';
}

// ---- saved jobs of the chosen project ----

async function loadResumable({ recover = false } = {}) {
  currentResumable = null;
  $('resumePanel').classList.add('hidden');
  $('openPausedJob').classList.add('hidden');
  const folder = recover ? chosenFolder() || lastRunWorkspace : chosenFolder();
  if (!folder) return;
  let answer;
  try {
    answer = await api(`/api/project/resumable${query({ cwd: folder })}`);
  } catch (error) {
    if (!recover) setNotice('error', 'Couldn’t inspect saved Tovo runs.', errorText(error));
    return;
  }
  const run = answer.run;
  const recent = answer.recentComplete;
  if (!run && recent) {
    const completed = Array.isArray(recent.completedProductStages) ? recent.completedProductStages.length : 0;
    if (recent.uiRunId && recent.uiRunId !== currentRun) connectRun(recent.uiRunId, { keepLog: recover });
    updateLiveProgress(recent.nextIndex, recent.totalSteps, 'All stages completed');
    currentPause = null;
    capacityReady = false;
    hideCapacityAlert();
    setRunState('complete', 'Complete');
    $('currentStage').textContent = `All ${plural(completed, 'product stage')} recorded complete`;
    $('currentRoute').textContent = `${text(recent.nextIndex)}/${text(recent.totalSteps)} steps`;
    showWorkspace({ cwd: folder }, 'Existing project');
    return;
  }
  if (!run) return;

  currentResumable = run;
  const completed = Array.isArray(run.completedProductStages) ? run.completedProductStages.length : 0;
  const nextStep = run.nextStep || {};
  const next = nextStep.productStageName || nextStep.name || 'next saved step';
  const total = isNumber(run.totalSteps) ? run.totalSteps : 0;
  const nextIndex = isNumber(run.nextIndex) ? run.nextIndex : 0;
  const step = total ? ` · execution step ${Math.min(nextIndex + 1, total)}/${total}` : '';
  // Saved as running with no executor left: nothing is watching it, so it is offered for resume.
  const interrupted = run.interrupted === true;
  const running = run.status === 'running' && !interrupted;
  $('resumeTitle').textContent = running ? 'Tovo execution detected' : interrupted ? 'Interrupted Tovo job found' : 'Paused Tovo job restored';
  $('resumeMeta').textContent = running
    ? `${plural(completed, 'product stage')} recorded complete · current: ${next}${step}. Watching the existing executor; do not launch another run.`
    : interrupted
      ? `${plural(completed, 'product stage')} completed · next: ${next}${step}. Its executor stopped without saving a pause; resume continues from the last saved step.`
      : `${plural(completed, 'product stage')} completed · next: ${next}${step}. Tovo will keep checking capacity; continue from the continuity panel when the provider is ready.`;
  $('resumeExisting').classList.toggle('hidden', !interrupted);
  $('resumePanel').classList.remove('hidden');
  $('currentStage').textContent = next;
  showWorkspace({ cwd: folder }, 'Existing project');
  if (run.uiRunId && run.uiRunId !== currentRun) {
    if (!recover) {
      runStartedAt = null;
      runEndedAt = null;
    }
    if (!running) {
      currentPause = run.pause || null;
      capacityUsage = run.usage || (run.pause && run.pause.usage) || null;
    }
    connectRun(run.uiRunId, { keepLog: recover });
  }
  $('currentRoute').textContent = running ? 'Running elsewhere' : interrupted ? 'Interrupted' : 'Paused';
}

// ---- project picking and the finder ----

async function pickFolder(path) {
  try {
    const answer = await api('/api/project/prepare', { method: 'POST', body: { cwd: path } });
    setChosenFolder(answer.cwd || path);
    if (answer.status) applyStatus(answer.status);
    if (!answer.status || !answer.status.repo) showSelectedContext(answer.cwd || path, answer.repo);
    if (answer.baselineCreated) {
      setNotice('ready', 'Downloaded folder prepared.', `Created local Git baseline from ${text(answer.baselineFiles)} file(s). Tovo metadata stays local.`);
    } else {
      setNotice('ready', 'Project ready.', 'Tovo metadata stays local.');
    }
    closeFinder();
    forgetForecast();
    await loadResumable();
  } catch (error) {
    setNotice('error', 'Couldn’t prepare that folder.', errorText(error));
    closeFinder();
  }
}

async function chooseProjectNative() {
  const button = $('chooseProject');
  await withBusy(button, null, async () => {
    setNotice('working', 'Opening folder picker…', 'Choose the project folder in the system dialog.');
    try {
      const folder = chosenFolder();
      const answer = await api('/api/folders/pick', { method: 'POST', body: folder ? { startPath: folder } : {} });
      if (answer.path) await pickFolder(answer.path);
      else if (answer.method === 'cancelled') clearNotice();
      else setNotice('error', 'Native folder picker unavailable.', 'Use Find project to browse folders inside Tovo.');
    } catch (error) {
      setNotice('error', 'Couldn’t open the system folder picker.', `${errorText(error)}. The Find project button remains available as a separate fallback.`);
    }
  });
}

// The label is clipped at its start so the end of a long path stays visible; the marks keep
// its slashes in reading order inside the right-to-left box.
function setBrowsePath(label) {
  const path = $('browsePath');
  path.textContent = `\u200e${label}\u200e`;
  path.title = label;
}

function finderMessage(message) {
  $('finderResults').replaceChildren(el('p', { className: 'empty' }, message));
}

function finderFailure(error) {
  $('finderResults').replaceChildren(el('div', { className: 'finder-error', role: 'alert' },
    el('strong', null, 'Local project browser unavailable.'),
    el('span', null, errorText(error)),
    el('span', null, 'Check that the Tovo terminal process is still running.')));
}

function useButton(path) {
  return el('button', {
    type: 'button',
    className: 'btn ghost small',
    'aria-label': `Use ${path}`,
    onclick: (event) => withBusy(event.currentTarget, null, () => pickFolder(path)),
  }, 'Use');
}

function folderRow(entry, isSearch) {
  const detail = isSearch ? text(entry.path) : (toNumber(entry.projectScore) > 0 ? 'Looks like a project' : 'Folder');
  return el('div', { className: isSearch ? 'folder-row search-result' : 'folder-row' },
    el('button', { type: 'button', className: 'folder-open', onclick: () => browseFolder(entry.path) },
      el('span', { className: 'folder-icon', 'aria-hidden': 'true' }, '⌁'),
      el('span', { className: 'folder-text' }, el('strong', null, text(entry.name)), el('span', null, detail))),
    useButton(entry.path));
}

function openFinder() {
  openDialog($('projectFinder'), $('projectSearch'));
  loadRoots();
}

function closeFinder() {
  const finder = $('projectFinder');
  if (finder.open) finder.close();
}

async function loadRoots() {
  const ticket = finderTicket;
  try {
    const answer = await api('/api/folders/roots');
    const roots = Array.isArray(answer.roots) ? answer.roots : [];
    $('finderRoots').replaceChildren(...roots.map((root) => el('button', {
      type: 'button',
      className: 'root-chip',
      title: text(root.path),
      onclick: () => browseFolder(root.path),
    }, text(root.name))));
    if (!currentBrowsePath && roots.length && ticket === finderTicket) await browseFolder(roots[0].path);
  } catch (error) {
    if (ticket === finderTicket) finderFailure(error);
  }
}

async function browseFolder(path) {
  const ticket = ++finderTicket;
  try {
    const listing = await api(`/api/folders/list${query({ path })}`);
    if (ticket !== finderTicket) return;
    currentBrowsePath = listing.path || path;
    setBrowsePath(currentBrowsePath);
    $('useBrowseFolder').disabled = false;
    const up = $('browseUp');
    up.disabled = !listing.parent;
    up.dataset.parent = listing.parent || '';
    const folders = Array.isArray(listing.folders) ? listing.folders : [];
    if (!folders.length) finderMessage('No subfolders here. You can use this folder.');
    else $('finderResults').replaceChildren(...folders.map((entry) => folderRow(entry, false)));
  } catch (error) {
    if (ticket === finderTicket) finderFailure(error);
  }
}

async function searchProjects() {
  const q = $('projectSearch').value;
  const ticket = ++finderTicket;
  // Search results show no one folder: "Use this folder" would act on the folder browsed
  // before, out of sight, so it waits until a folder is browsed again.
  currentBrowsePath = null;
  $('useBrowseFolder').disabled = true;
  await withBusy($('searchProjects'), null, async () => {
    finderMessage('Searching local folders…');
    try {
      const answer = await api(`/api/folders/search${query({ q })}`);
      if (ticket !== finderTicket) return;
      setBrowsePath(q.trim() ? `Search: ${q}` : 'Project folders');
      const results = Array.isArray(answer.results) ? answer.results : [];
      if (!results.length) finderMessage('No matching project folders found.');
      else $('finderResults').replaceChildren(...results.map((entry) => folderRow(entry, true)));
    } catch (error) {
      if (ticket === finderTicket) finderFailure(error);
    }
  });
}

// ---- forecast ----

function isTight(forecast) {
  const fit = forecast && forecast.capacityFit;
  const state = fit && fit.state;
  return state === 'tight' || state === 'exhausted' || Boolean(forecast && forecast.usage && forecast.usage.available === false);
}

function setApproveButton(forecast) {
  const approve = $('approve');
  approve.disabled = false;
  approve.textContent = isTight(forecast) ? 'Run anyway →' : 'Approve & run →';
}

async function analyse(trigger) {
  const task = $('task').value;
  if (!task.trim()) {
    $('task').focus();
    return;
  }
  const analyseButton = $('analyse');
  const buttons = [analyseButton, $('reanalyse'), $('approve'), $('refreshForecastCapacity')];
  for (const button of buttons) button.disabled = true;
  analyseButton.textContent = 'Analysing objective…';
  (trigger || analyseButton).setAttribute('aria-busy', 'true');
  $('forecastPanel').classList.remove('hidden');
  $('forecastState').textContent = 'Scout is analysing the complete job';
  $('waitForecastCapacity').classList.add('hidden');
  $('forecastContent').replaceChildren(el('div', { className: 'forecast-loading' },
    el('div', { className: 'spinner', 'aria-hidden': 'true' }),
    el('div', null,
      el('strong', null, 'Building the execution forecast'),
      el('p', null, 'Tovo is deciding stage boundaries, model capability, verification load and expected spend.'))));
  let rendered = false;
  try {
    const answer = await api('/api/objective/forecast', {
      method: 'POST',
      body: { cwd: chosenFolder(), task, provider: $('provider').value || 'codex' },
    });
    renderForecast(answer);
    rendered = true;
    loadUsage();
  } catch (error) {
    const body = error.body || {};
    if (body.usage) {
      capacityUsage = body.usage;
      capacityReserve = body.reserve || null;
      const reserve = body.reserve || {};
      const message = reserve.state === 'reserve'
        ? `Tovo is protecting the final ${text(reserve.reservePercent)}% of provider capacity. Analyse this job after capacity recovers.`
        : 'Tovo cannot analyse a new job until provider capacity is available.';
      renderCapacityAlert(message);
    }
    currentForecast = null;
    $('forecastState').textContent = 'Analysis unavailable';
    $('forecastContent').replaceChildren(el('div', { className: 'forecast-error', role: 'alert' }, errorText(error)));
    // The panel sits below the form and can be below the fold: bring the refusal into view.
    $('forecastPanel').scrollIntoView({ block: 'nearest' });
  } finally {
    (trigger || analyseButton).removeAttribute('aria-busy');
    analyseButton.textContent = 'Analyse job →';
    analyseButton.disabled = false;
    $('reanalyse').disabled = false;
    $('refreshForecastCapacity').disabled = false;
    if (!rendered) $('approve').disabled = true;
  }
}

function fitClass(fit) {
  const state = fit && fit.state;
  if (state === 'good') return 'good';
  if (state === 'close') return 'watch';
  if (state === 'exhausted') return 'bad';
  return 'warn';
}

function forecastCard(label, value, sub, extraClass) {
  return el('div', { className: extraClass ? `forecast-card ${extraClass}` : 'forecast-card' },
    el('span', { className: 'card-label' }, label),
    el('span', { className: 'card-value' }, value),
    el('span', { className: 'card-sub' }, sub));
}

function capacitySection(usage) {
  const plan = usage && usage.planType && usage.planType !== 'unknown' ? usage.planType : 'provider';
  const section = el('div', { className: 'forecast-section' },
    el('div', { className: 'section-head' },
      el('strong', null, `Your ${plan} capacity`),
      el('span', null, `Live from ${usage && usage.source ? usage.source : 'provider'}`)),
    usageWindows(usage));
  if (usage && usage.credits && usage.credits.hasCredits) {
    const credits = usage.credits.unlimited ? 'Unlimited' : formatBalance(usage.credits.balance);
    section.append(el('p', { className: 'reset-note' }, `Purchased credits: ${credits}`));
  }
  if (usage && isNumber(usage.resetCredits)) {
    section.append(el('p', { className: 'reset-note' }, `${plural(usage.resetCredits, 'banked reset')} available`));
  }
  return section;
}

function planSection(planned) {
  const steps = Array.isArray(planned) ? planned : [];
  return el('div', { className: 'forecast-section' },
    el('div', { className: 'section-head' },
      el('strong', null, 'Intelligence plan'),
      el('span', null, `${steps.length} execution steps`)),
    el('ol', { className: 'plan-list' }, steps.map((step) => {
      const kind = step.internalVerification ? 'VERIFY' : text(step.action || 'read').toUpperCase();
      return el('li', { className: step.internalVerification ? 'plan-row verify' : 'plan-row' },
        el('span', { className: 'plan-kind' }, kind),
        el('span', { className: 'plan-main' },
          el('strong', null, text(step.productStageName || step.name)),
          el('span', null, `${text(step.model)} · ${text(step.effort)}`)),
        el('span', { className: 'plan-credits' }, `~${formatCredits(step.estimatedCredits)}`));
    })));
}

function offerPausedJob(id) {
  $('resumeTitle').textContent = 'Paused Tovo job put aside';
  $('resumeMeta').textContent = 'Its progress is preserved. Open it to continue it instead of this objective.';
  $('resumeExisting').classList.add('hidden');
  $('openPausedJob').dataset.run = id;
  $('openPausedJob').classList.remove('hidden');
  $('resumePanel').classList.remove('hidden');
}

function openPausedJob() {
  const id = $('openPausedJob').dataset.run;
  if (!id) return;
  forgetForecast();
  $('resumePanel').classList.add('hidden');
  $('openPausedJob').classList.add('hidden');
  runStartedAt = null;
  runEndedAt = null;
  connectRun(id);
}

function renderForecast(answer) {
  const forecast = answer.forecast || {};
  stopCapacityPolling();
  // A paused job put aside for this objective stays one click away: the server no longer offers
  // it as the project's saved job once a newer forecast exists, so the page keeps its run id.
  const putAside = runStateValue === 'paused' ? currentRun : null;
  if (currentPause || runStateValue === 'paused' || !$('capacityAlert').classList.contains('hidden')) {
    hideCapacityAlert();
    currentPause = null;
    capacityReserve = null;
    capacityReady = false;
    currentRun = null;
    currentResumable = null;
    closeStream();
    $('resumePanel').classList.add('hidden');
    document.title = 'Tovo';
    setRunState('idle', 'Ready for approval');
  }
  if (putAside) offerPausedJob(putAside);
  currentForecast = forecast;
  hideBusyProject();
  if (forecast.cwd) {
    // A workspace Tovo made for this objective is not the user's project: the next objective
    // starts without one again, as the page says.
    const managed = Boolean(answer.context && answer.context.managed);
    if (!managed) setChosenFolder(forecast.cwd);
    lastRunWorkspace = forecast.cwd;
  }

  const summary = forecast.forecast || {};
  const fit = forecast.capacityFit || {};
  const confidence = summary.confidenceLabel || 'LOW';
  const method = summary.calibrationMethod || 'cold estimate';
  let fitSub = text(fit.label);
  if (fit.coverage !== null && fit.coverage !== undefined) fitSub += ` · ${fit.coverage}× capacity index`;
  const samples = toNumber(summary.calibrationSamples) || 0;
  const sampleNote = samples > 0 ? plural(samples, 'historical route sample') : 'no comparable completed runs yet';

  $('forecastContent').replaceChildren(
    el('div', { className: 'forecast-hero' },
      forecastCard('Expected spend', formatCredits(summary.expectedCredits), 'credit-equivalent'),
      forecastCard('Likely range', `${formatCredits(summary.lowCredits)}–${formatCredits(summary.highCredits)}`, `${confidence} confidence · ${method}`),
      forecastCard('Capacity fit', isNumber(fit.score) ? `${fit.score}/100` : '—', fitSub, `fit ${fitClass(fit)}`)),
    el('div', { className: 'forecast-grid' }, capacitySection(forecast.usage), planSection(forecast.planned)),
    el('p', { className: 'forecast-note' },
      el('strong', null, `${confidence} forecast confidence.`),
      ` ${sampleNote}. Tovo chooses routes automatically. The likely range includes verification and repair uncertainty; unexpected findings can still change the forecast during execution. Capacity Fit is a relative planning index because provider usage windows are percentages, not the same unit as Tovo credit-equivalent forecasts.`));

  const tight = isTight(forecast);
  $('forecastPanel').classList.remove('hidden');
  $('forecastState').textContent = tight ? 'Low capacity · proceed at your discretion' : 'Ready for approval';
  $('waitForecastCapacity').classList.toggle('hidden', !tight);
  setApproveButton(forecast);
  showWorkspace(answer.context);
}

async function refreshForecastCapacity() {
  const forecast = currentForecast;
  if (!forecast) return;
  await withBusy($('refreshForecastCapacity'), null, async () => {
    try {
      const answer = await api('/api/objective/capacity', { method: 'POST', body: { cwd: forecast.cwd, runId: forecast.runId } });
      forecast.usage = answer.usage;
      forecast.capacityFit = answer.capacityFit;
      renderForecast({
        context: {
          cwd: forecast.cwd,
          kind: forecast.objectiveKind,
          workspaceKind: forecast.workspaceKind,
          label: forecast.workspaceKind === 'existing' ? 'Existing project' : 'Tovo workspace',
          managed: forecast.workspaceKind !== 'existing',
        },
        forecast,
      });
      renderUsagePill(answer.usage);
    } catch (error) {
      $('forecastState').textContent = `Capacity refresh failed: ${errorText(error)}`;
    }
  });
}

// The server refuses a second job in a project whose job is still running: say which job runs
// and offer to watch it instead.
function showBusyProject(message, runId) {
  const box = $('busyProject');
  fill(box, el('span', null, message), el('button', {
    type: 'button',
    id: 'watchRunning',
    className: 'btn ghost small',
    onclick: () => watchRunning(runId),
  }, 'Watch it'));
  box.classList.remove('hidden');
}

function hideBusyProject() {
  const box = $('busyProject');
  box.classList.add('hidden');
  box.replaceChildren();
}

function watchRunning(id) {
  hideBusyProject();
  if (id !== currentRun || !liveEventStream) {
    startLiveSession();
    connectRun(id);
  }
  $('livePanel').scrollIntoView({ block: 'start' });
}

async function approve() {
  const forecast = currentForecast;
  if (!forecast) return;
  askNotificationPermission();
  const button = $('approve');
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = 'Starting…';
  let approved = false;
  try {
    const answer = await api('/api/objective/approve', {
      method: 'POST',
      body: { cwd: forecast.cwd, runId: forecast.runId, provider: forecast.provider, runAnyway: isTight(forecast) },
    });
    hideBusyProject();
    // The job put aside gave way to this one.
    if (!$('openPausedJob').classList.contains('hidden')) {
      $('openPausedJob').classList.add('hidden');
      $('resumePanel').classList.add('hidden');
    }
    startLiveSession();
    setRunState('running', 'Running');
    showWorkspace(answer.context);
    connectRun(answer.id);
    button.textContent = isTight(forecast) ? 'Run anyway →' : 'Approve & run →';
    // This forecast is spent: it is not ready for approval any more.
    $('forecastState').textContent = 'Approved';
    approved = true;
  } catch (error) {
    const running = error.status === 409 && error.body && error.body.running;
    if (running && typeof running.id === 'string' && running.id) {
      showBusyProject(errorText(error), running.id);
      setApproveButton(forecast);
    } else {
      startLiveSession();
      appendLog(errorText(error), 'stderr');
      setRunState('failed', 'Failed');
      setApproveButton(forecast);
      // A forecast the server no longer holds for approval cannot be approved again: analyse anew.
      if (error.status === 409) {
        button.disabled = true;
        $('forecastState').textContent = 'Approval refused · analyse again';
      }
    }
  } finally {
    button.removeAttribute('aria-busy');
    if (approved) button.disabled = true;
  }
}

// ---- live session ----

function closeStream() {
  if (liveEventStream) liveEventStream.close();
  liveEventStream = null;
}

function clearLog() {
  $('terminal').textContent = '';
  logFresh = true;
  liveLog.pending = [];
  liveLog.earlier = [];
  liveLog.following = true;
  renderEarlierLines();
  $('stageStrip').replaceChildren();
}

function resetProgress(label) {
  liveProgressIndex = 0;
  liveProgressTotal = 0;
  updateLiveProgress(0, 0, label);
}

function startLiveSession() {
  closeStream();
  liveEventIds = new Set();
  lastEventId = null;
  gapCheckAfter = null;
  gapNoticeAfter = null;
  streamLost = false;
  resetProgress('Preparing execution');
  runStartedAt = Date.now();
  runEndedAt = null;
  clockProvisional = false;
  lastActivityAt = Date.now();
  clearLog();
  $('currentStage').textContent = '—';
  $('currentRoute').textContent = '—';
  $('liveFeedStatus').textContent = 'Connecting to live output…';
}

// While a job runs its panels (the capacity alert, the live panel and the outcome feedback) lead
// the view, so the run is what the user sees; afterwards they go back below the forecast.
function promoteLivePanel() {
  const panel = $('livePanel');
  if (panel.classList.contains('live-promoted')) return;
  $('runView').prepend($('capacityAlert'), panel, $('feedbackPanel'));
  panel.classList.add('live-promoted');
  if (objectiveViewShowing()) window.scrollTo({ top: 0 });
}

function demoteLivePanel() {
  const panel = $('livePanel');
  if (!panel.classList.contains('live-promoted')) return;
  $('runView').append($('capacityAlert'), panel, $('feedbackPanel'));
  panel.classList.remove('live-promoted');
}

function setRunState(state, label) {
  runStateValue = state;
  $('runState').className = `run-state ${state}`;
  $('runStateText').textContent = label;
  if (state === 'running' || state === 'waiting') promoteLivePanel();
  if (objectiveViewShowing() && state !== 'idle') {
    const titles = { complete: 'Job complete', paused: 'Ready to continue', failed: 'Execution stopped' };
    $('pageTitle').textContent = titles[state] || 'Tovo is underway';
  }
  const activity = $('liveActivity');
  const active = state === 'running' || state === 'waiting';
  activity.classList.toggle('hidden', !active);
  activity.classList.toggle('reconnecting', state === 'waiting');
  $('liveActivityText').textContent = state === 'waiting'
    ? 'Reconnecting to the live execution stream…'
    : 'Waiting for the next execution event…';
  const feed = {
    complete: 'Execution completed',
    paused: 'Paused · progress preserved',
    failed: 'Execution stopped',
    waiting: 'Reconnecting to stream',
    running: 'Receiving live output',
  };
  if (feed[state]) $('liveFeedStatus').textContent = feed[state];
  if (state === 'complete' || state === 'failed' || state === 'paused') {
    if (runStartedAt && !runEndedAt) runEndedAt = Date.now();
  } else if (state === 'running' || state === 'waiting') {
    runEndedAt = null;
  }
}

function updateLiveProgress(index, total, stage) {
  if (isNumber(total) && total > 0) liveProgressTotal = total;
  if (isNumber(index)) liveProgressIndex = Math.max(liveProgressIndex, index);
  const percent = liveProgressTotal ? Math.min(100, Math.round((liveProgressIndex / liveProgressTotal) * 100)) : 0;
  $('liveProgressFill').style.width = `${percent}%`;
  $('liveProgressTrack').setAttribute('aria-valuenow', String(percent));
  $('liveProgressCount').textContent = `${liveProgressIndex} / ${liveProgressTotal || '—'} steps`;
  if (stage) liveProductCurrent = stage;
  $('liveStageLabel').textContent = liveProductCurrent;
}

function addChip(label, kind) {
  const strip = $('stageStrip');
  strip.append(el('span', { className: kind ? `stage-chip ${kind}` : 'stage-chip' }, label));
  while (strip.childElementCount > MAX_CHIPS) strip.firstElementChild.remove();
}

// Reads the executor's progress lines for the stage label, the route and the chips. Lines of a
// job already shown as complete (a replay) add chips only, so the completion summary stays.
// Lines are matched where they start, as progress.js explains.
function readProgressLine(line) {
  let match;
  if (runStateValue === 'complete') {
    // Fall through to the chips below.
  } else if (line.startsWith('[Product ') || /^\[\d+\//.test(line)) {
    const rest = line.replace(/^\[[^\]]*\]\s*/, '');
    $('currentStage').textContent = rest;
    if ((match = /^\[Product (\d+)\/(\d+)\]/.exec(line))) {
      updateLiveProgress(undefined, undefined, `Stage ${match[1]} of ${match[2]} · ${rest}`);
    } else if ((match = /^\[(\d+)\/(\d+)\]/.exec(line))) {
      updateLiveProgress(Number(match[1]) - 1, Number(match[2]), rest);
    }
  } else if (line.startsWith('  ↳ Verify')) {
    $('currentStage').textContent = line.trim();
  }
  if (runStateValue !== 'complete' && (match = /^Route → (.+?) · (\S+)(?:\s|$)/.exec(line))) {
    $('currentRoute').textContent = `${match[1]} · ${match[2]}`;
    $('liveFeedStatus').textContent = `Routing · ${match[1]}`;
  }
  if (runStateValue !== 'complete' && line.startsWith('Scout →')) $('currentStage').textContent = 'Planning';

  const chip = progressChip(line);
  if (chip) addChip(chip.label, chip.kind);
}

// ---- the execution log ----
// Lines are shown a frame at a time: a burst of thousands of lines costs one layout per frame, not
// one per line. The document keeps the newest LOG_SHOWN_MAX lines; older ones move to a bounded
// store the reader can bring back. The view follows the end only while the reader is at the end.

function logAtEnd(terminal) {
  return terminal.scrollHeight - terminal.scrollTop - terminal.clientHeight <= LOG_FOLLOW_SLACK_PX;
}

function keepEarlier(lines) {
  liveLog.earlier.push(...lines);
  const excess = liveLog.earlier.length - LOG_KEPT_MAX;
  if (excess > 0) liveLog.earlier.splice(0, excess);
}

function renderEarlierLines() {
  const button = $('logEarlier');
  const count = liveLog.earlier.length;
  button.classList.toggle('hidden', count === 0);
  button.textContent = `Show ${plural(Math.min(count, LOG_EARLIER_STEP), 'earlier line')} (${count} hidden)`;
}

// The height of the first `count` lines of the log, measured before they are taken out so the
// lines the reader is looking at stay where they are.
function leadingLinesHeight(terminal, count) {
  const range = document.createRange();
  range.setStart(terminal, 0);
  range.setEnd(terminal, count);
  return range.getBoundingClientRect().height;
}

function flushLog() {
  if (liveLog.frame) cancelAnimationFrame(liveLog.frame);
  liveLog.frame = 0;
  if (liveLog.timer) clearTimeout(liveLog.timer);
  liveLog.timer = 0;
  const lines = liveLog.pending;
  if (!lines.length) return;
  liveLog.pending = [];
  const terminal = $('terminal');
  if (logFresh) {
    terminal.textContent = '';
    logFresh = false;
  }
  const batch = document.createDocumentFragment();
  for (const line of lines) batch.append(document.createTextNode(line));
  terminal.append(batch);
  // A reader who scrolled up keeps a longer log until the limit is well passed, so the lines
  // being read are not pulled out from under them.
  const limit = liveLog.following ? LOG_SHOWN_MAX : LOG_SHOWN_MAX * 2;
  const excess = terminal.childNodes.length - limit;
  if (excess > 0) {
    const trim = liveLog.following ? excess : terminal.childNodes.length - LOG_SHOWN_MAX;
    const shift = liveLog.following ? 0 : leadingLinesHeight(terminal, trim);
    const removed = [];
    for (let k = 0; k < trim; k += 1) {
      removed.push(terminal.firstChild.data);
      terminal.firstChild.remove();
    }
    keepEarlier(removed);
    if (shift) terminal.scrollTop -= shift;
    renderEarlierLines();
  }
  if (liveLog.following) terminal.scrollTop = terminal.scrollHeight;
}

function scheduleLogFlush() {
  if (liveLog.frame) return;
  liveLog.frame = requestAnimationFrame(flushLog);
  // A hidden tab gets no frames: a timer shows its lines instead, so they never pile up.
  liveLog.timer = setTimeout(flushLog, LOG_HIDDEN_FLUSH_MS);
}

function showEarlierLines() {
  const terminal = $('terminal');
  const count = Math.min(liveLog.earlier.length, LOG_EARLIER_STEP);
  if (!count) return;
  const lines = liveLog.earlier.splice(liveLog.earlier.length - count, count);
  const before = terminal.scrollHeight;
  const batch = document.createDocumentFragment();
  for (const line of lines) batch.append(document.createTextNode(line));
  terminal.prepend(batch);
  liveLog.following = false;
  terminal.scrollTop += terminal.scrollHeight - before;
  renderEarlierLines();
}

function followLog() {
  liveLog.following = logAtEnd($('terminal'));
}

function appendLog(line, stream) {
  const textLine = `${stream === 'stderr' ? '! ' : ''}${text(line)}\n`;
  liveLog.pending.push(textLine);
  // A tab that gets neither frames nor timers for a long while (a throttled background tab) shows
  // its queue at once when it grows too long: the document's older lines then move to the store
  // before these, so "Show earlier lines" brings them back in order.
  if (liveLog.pending.length > LOG_KEPT_MAX) flushLog();
  else scheduleLogFlush();
  lastActivityAt = Date.now();
  readProgressLine(text(line));
}

function rememberEventId(id) {
  liveEventIds.add(id);
  if (liveEventIds.size > SEEN_IDS_MAX) liveEventIds = new Set([...liveEventIds].slice(-SEEN_IDS_KEEP));
}

// Opens the live stream of a UI run. A different run starts a fresh log; `keepLog` follows the
// same job under a new UI run id (after a server restart), where event ids are shared.
function connectRun(id, { keepLog = false } = {}) {
  closeStream();
  const sameRun = id === currentRun;
  if (!sameRun && !keepLog) {
    liveEventIds = new Set();
    lastEventId = null;
    clearLog();
    liveProgressIndex = 0;
  }
  // A gap is looked for only in the run whose stream broke.
  if (!sameRun) {
    gapCheckAfter = null;
    gapNoticeAfter = null;
  }
  currentRun = id;
  streamLost = false;
  $('feedbackPanel').classList.add('hidden');
  loadUsage();
  setRunState('running', 'Running');
  if (!runStartedAt || runEndedAt) {
    runStartedAt = Date.now();
    runEndedAt = null;
    clockProvisional = true;
  }

  const resumeFrom = (sameRun || keepLog) && lastEventId ? query({ after: lastEventId }) : '';
  const stream = new EventSource(runPath(id, `/events${resumeFrom}`));
  liveEventStream = stream;

  lastStreamAt = Date.now();
  stream.onopen = () => {
    if (stream !== liveEventStream) return;
    lastStreamAt = Date.now();
    if (gapCheckAfter) checkStreamGap(id, gapCheckAfter, { replaying: true });
    gapCheckAfter = null;
    $('liveFeedStatus').textContent = 'Receiving live output';
    if (runStateValue === 'waiting') setRunState('running', 'Running');
  };
  stream.onmessage = (message) => {
    if (stream !== liveEventStream) return;
    lastStreamAt = Date.now();
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    if (!event || typeof event !== 'object') return;
    handleLiveEvent(event);
  };
  stream.onerror = () => {
    if (stream !== liveEventStream) return;
    if (!gapCheckAfter) gapCheckAfter = lastEventId;
    setRunState('waiting', 'Running — reconnecting');
    $('liveFeedStatus').textContent = 'Reconnecting to stream';
    // A closed stream (the server no longer knows the run) is picked up again by the run sync.
    if (stream.readyState === EventSource.CLOSED) streamLost = true;
  };
}

// `replaying`: a reconnected stream is replaying what the server kept, and the notice waits for it.
async function checkStreamGap(id, droppedAfter, { replaying = false } = {}) {
  let run;
  try {
    run = await api(runPath(id));
  } catch {
    return;
  }
  const lines = Array.isArray(run.lines) ? run.lines : [];
  if (id !== currentRun || !lines.length || lines.some((event) => event && event.id === droppedAfter)) return;
  const last = lines[lines.length - 1];
  if (replaying && last && last.id && !liveEventIds.has(last.id)) gapNoticeAfter = last.id;
  else tellStreamGap();
}

function tellStreamGap() {
  gapNoticeAfter = null;
  appendLog('Some live output was missed while the stream was cut; the job’s own log keeps all of it.', 'system');
}

function handleLiveEvent(event) {
  if (event.id) {
    if (liveEventIds.has(event.id)) return;
    rememberEventId(event.id);
    lastEventId = event.id;
  }
  switch (event.kind) {
    case 'heartbeat': {
      const at = event.lastActivityAt ? Date.parse(event.lastActivityAt) : NaN;
      if (Number.isFinite(at)) lastActivityAt = at;
      if (runStateValue === 'waiting' && $('runStateText').textContent === 'Waiting for provider…') setRunState('running', 'Running');
      break;
    }
    case 'snapshot': {
      if (isNumber(event.totalSteps) && event.totalSteps > 0) updateLiveProgress(event.nextIndex, event.totalSteps);
      if (event.status === 'running') setRunState('running', 'Running');
      const started = event.startedAt ? Date.parse(event.startedAt) : NaN;
      if (Number.isFinite(started) && (!runStartedAt || clockProvisional)) {
        runStartedAt = started;
        clockProvisional = false;
      }
      break;
    }
    case 'progress': {
      // A completed job's replayed progress is history: the completion summary stays.
      if (runStateValue === 'complete') break;
      lastActivityAt = Date.now();
      updateLiveProgress(event.nextIndex, event.totalSteps, event.nextStep || undefined);
      $('currentStage').textContent = event.nextStep || `${text(event.nextIndex)}/${text(event.totalSteps)} steps`;
      if (event.status === 'running') {
        currentPause = null;
        capacityReady = false;
        hideCapacityAlert();
        setRunState('running', 'Running');
      }
      break;
    }
    case 'state':
      // The run ended before the replay reached the line the notice waits for.
      if (gapNoticeAfter) tellStreamGap();
      handleStateEvent(event);
      break;
    default:
      break;
  }
  if (event.line !== undefined && event.line !== null) {
    appendLog(event.line, event.stream);
    scheduleAllowance();
    $('liveFeedStatus').textContent = 'Live output · just now';
    if (runStateValue === 'waiting' && $('runStateText').textContent === 'Waiting for provider…') setRunState('running', 'Running');
  }
  if (gapNoticeAfter && event.id === gapNoticeAfter) tellStreamGap();
}

function handleStateEvent(event) {
  closeStream();
  notifyRunState(event);
  // The saved job's panel was drawn from the server's answer when the tab opened ("Tovo execution
  // detected"): the job has stopped since, so it is drawn again from a new answer.
  if (currentResumable && (event.status === 'interrupted' || event.status === 'paused')) loadResumable({ recover: true });
  scheduleAllowance();
  if (event.usage) renderUsagePill(event.usage);
  if (event.status === 'paused') {
    const pause = event.pause || null;
    const reason = pause && pause.reason;
    setRunState('paused', reason === 'handoff_reserve' ? 'Handoff reserve' : reason === 'over_forecast' ? 'Over forecast' : 'Paused');
    currentPause = pause || currentPause || {};
    capacityUsage = event.usage || (pause && pause.usage) || capacityUsage;
    capacityReserve = (pause && pause.reserve) || null;
    capacityReady = false;
    renderCapacityAlert();
    startCapacityPolling();
  } else if (event.status === 'interrupted') {
    setRunState('paused', 'Interrupted');
    currentPause = { reason: 'interrupted_run' };
    capacityReady = false;
    stopCapacityPolling();
    renderCapacityAlert();
  } else if (event.status === 'complete') {
    if (liveProgressTotal) updateLiveProgress(liveProgressTotal, liveProgressTotal, 'All stages completed');
    setRunState('complete', 'Complete');
    currentPause = null;
    capacityReady = false;
    stopCapacityPolling();
    hideCapacityAlert();
    $('resumePanel').classList.add('hidden');
    loadHistory();
    loadUsage();
    offerFeedback();
  } else {
    setRunState('failed', 'Stopped');
    loadUsage();
  }
}

// ---- capacity alert ----

function hideCapacityAlert() {
  $('capacityAlert').classList.add('hidden');
  $('handoffLocation').classList.add('hidden');
}

function resetTimeFor(pause, reserve, usage) {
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

// Draws the capacity alert. A message given here stays until the alert is drawn again with
// another one (or none): the clock's redraw keeps it.
function renderCapacityAlert(message) {
  capacityAlertMessage = message || null;
  drawCapacityAlert();
}

function drawCapacityAlert() {
  const message = capacityAlertMessage;
  const pause = currentPause || null;
  const usage = capacityUsage || (pause && pause.usage) || null;
  if (!usage && !pause) return;
  const reserve = capacityReserve || (pause && pause.reserve) || null;
  const reason = pause && pause.reason;

  let kind = 'usage';
  if (reason === 'interrupted_run') kind = 'interrupted';
  else if (reason === 'over_forecast') kind = 'overrun';
  else if (reason === 'handoff_reserve' || (reserve && reserve.state === 'reserve')) kind = 'reserve';
  else if (reason === 'usage_limit' || (usage && usage.available === false)) kind = 'usage';
  else if (reason) kind = 'provider';

  const providerName = usage && usage.provider === 'codex' ? 'Codex' : 'Provider';
  const resetAt = resetTimeFor(pause, reserve, usage);
  const resetText = resetAt ? formatReset(resetAt) : null;

  let title;
  let heading;
  let body;
  if (kind === 'overrun') {
    title = 'Tovo paused — over forecast';
    heading = 'This job has spent more than the forecast you approved';
    body = message || (pause && pause.message) || 'Tovo paused before the next model turn. Continuing approves more spend.';
  } else if (kind === 'interrupted') {
    title = 'Tovo job interrupted';
    heading = 'The executor of this job stopped';
    body = message || 'It ended without saving a pause. Resume continues from the last saved step; finished steps are not repeated.';
  } else if (kind === 'provider') {
    title = 'Tovo paused — execution issue';
    heading = 'Tovo paused the job safely';
    body = message || (pause && pause.message) || 'The provider returned an execution error. Tovo preserved the job and wrote a continuation handoff without treating the failure as a reason to buy more intelligence.';
  } else if (kind === 'reserve') {
    const percent = (pause && pause.reserve && isNumber(pause.reserve.reservePercent) && pause.reserve.reservePercent)
      || (reserve && isNumber(reserve.reservePercent) && reserve.reservePercent) || 5;
    title = 'Tovo paused — handoff reserve';
    heading = `Tovo protected your final ${percent}% of ${providerName} capacity`;
    body = message || `No new model turn will start inside the protected reserve. Tovo wrote a local continuation handoff without spending more provider credits. ${resetText ? `Capacity is expected to reset ${resetText}.` : ''}`.trim();
  } else {
    title = 'Tovo paused — capacity exhausted';
    heading = `You've hit your ${providerName} usage limit`;
    body = message || `Tovo preserved the job, repository state and provider thread. ${resetText ? `Capacity is expected to reset ${resetText}.` : 'Check again when your provider allowance resets.'}`;
  }
  const pageTitle = capacityReady && kind !== 'overrun' ? 'Tovo — capacity restored' : title;
  if (document.title !== pageTitle) document.title = pageTitle;
  setTextIfChanged($('capacityTitle'), heading);
  setTextIfChanged($('capacityMessage'), body);

  const details = [...usageWindows(usage)];
  if (usage && usage.planType && usage.planType !== 'unknown') {
    let plan = `Plan: ${usage.planType}`;
    if (isNumber(usage.resetCredits)) plan += ` · ${plural(usage.resetCredits, 'banked reset')}`;
    details.push(el('p', { className: 'reset-note' }, plan));
  }
  const detailsBox = $('capacityDetails');
  const signature = details.map((node) => `${node.textContent}|${node.querySelector('i') ? node.querySelector('i').style.width : ''}`).join('\n');
  if (detailsBox.dataset.signature !== signature) {
    detailsBox.replaceChildren(...details);
    detailsBox.dataset.signature = signature;
  }

  const handoff = pause && pause.handoff;
  const box = $('handoffLocation');
  if (handoff && handoff.path) {
    const project = handoff.projectPath || lastRunWorkspace || chosenFolder() || 'current project';
    const handoffText = `ChatGPT handoff ready\n${text(handoff.path)}\nProject files: ${project}`;
    if (box.textContent !== handoffText) box.replaceChildren(el('strong', null, 'ChatGPT handoff ready'), '\n', text(handoff.path), '\n', `Project files: ${project}`);
    box.classList.remove('hidden');
    if (!copyBusy) $('copyHandoff').disabled = false;
  } else {
    box.classList.add('hidden');
    if (!copyBusy) $('copyHandoff').disabled = !currentRun;
  }

  if (!continueBusy) {
    const pauseReserve = pause && pause.reserve;
    const reserveSaysPause = reserve ? Boolean(reserve.shouldPause) : Boolean(pauseReserve && pauseReserve.shouldPause);
    const ready = Boolean(currentRun) && (kind === 'provider' || kind === 'overrun' || kind === 'interrupted' || capacityReady
      || (usage && usage.available === true && !reserveSaysPause));
    const button = $('continueJob');
    button.disabled = !ready;
    setTextIfChanged(button, ready ? (kind === 'overrun' ? 'Approve more & continue →' : kind === 'interrupted' ? 'Resume job →' : 'Continue job →')
      : kind === 'reserve' ? 'Protected reserve active…' : 'Waiting for reset…');
  }
  $('capacityAlert').classList.remove('hidden');
  if (usage) renderUsagePill(usage);
  renderAutoContinue();
}

function stopCapacityPolling() {
  if (capacityTimer) clearInterval(capacityTimer);
  capacityTimer = null;
}

function startCapacityPolling() {
  stopCapacityPolling();
  checkRunCapacity();
  capacityTimer = setInterval(() => {
    if (!document.hidden) checkRunCapacity();
  }, CAPACITY_POLL_MS);
}

async function checkRunCapacity() {
  const id = currentRun;
  if (!id) {
    // A forecast refused for capacity has no run yet: show the provider's current usage.
    try {
      capacityUsage = await api(`/api/usage${query({ provider: $('provider').value || 'codex' })}`);
      renderCapacityAlert();
    } catch (error) {
      renderCapacityAlert(errorText(error));
    }
    return;
  }
  try {
    const answer = await api(runPath(id, '/capacity'));
    if (id !== currentRun) return;
    capacityUsage = answer.usage || capacityUsage;
    capacityReserve = answer.reserve || null;
    capacityReady = Boolean(answer.ready);
    if (answer.usage) renderUsagePill(answer.usage);
    renderCapacityAlert();
    // An overrun waits for the user's approval, not for capacity: its own label stays.
    if (answer.ready && !(currentPause && currentPause.reason === 'over_forecast')) {
      setRunState('paused', 'Ready to continue');
      if (!continueBusy) {
        $('continueJob').disabled = false;
        $('continueJob').textContent = 'Continue job →';
      }
      document.title = 'Tovo — capacity restored';
    }
  } catch (error) {
    if (id === currentRun) renderCapacityAlert(errorText(error));
  }
}

async function continueJob() {
  const id = currentRun;
  if (!id) return;
  const button = $('continueJob');
  continueBusy = true;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = 'Checking…';
  setRunState('waiting', 'Checking provider capacity…');
  try {
    const answer = await api(runPath(id, '/continue'), { method: 'POST', body: {} });
    continueBusy = false;
    stopCapacityPolling();
    hideCapacityAlert();
    $('resumePanel').classList.add('hidden');
    currentPause = null;
    capacityReserve = null;
    capacityReady = false;
    document.title = 'Tovo';
    setRunState('running', 'Running');
    // The session's clock goes on from where the job started; it does not start again.
    if (!runStartedAt) runStartedAt = Date.now();
    runEndedAt = null;
    lastActivityAt = Date.now();
    updateLiveProgress(liveProgressIndex, liveProgressTotal);
    appendLog('↳ Continuing the preserved execution…', 'system');
    connectRun(answer.id || id);
  } catch (error) {
    continueBusy = false;
    const body = error.body || {};
    if (body.usage) {
      capacityUsage = body.usage;
      if (body.reserve) capacityReserve = body.reserve;
      capacityReady = false;
      renderCapacityAlert();
    } else {
      renderCapacityAlert(errorText(error));
    }
    setRunState('paused', 'Resume blocked');
    button.disabled = false;
    button.textContent = 'Continue job →';
  } finally {
    continueBusy = false;
    button.removeAttribute('aria-busy');
  }
}

async function copyHandoff() {
  const id = currentRun;
  if (!id) return;
  const button = $('copyHandoff');
  const previous = button.textContent;
  copyBusy = true;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = 'Preparing…';
  try {
    const answer = await api(runPath(id, '/handoff'), { method: 'POST', body: {} });
    currentPause = { ...(currentPause || {}), handoff: answer.handoff };
    renderCapacityAlert();
    await writeClipboard(text(answer.handoff && answer.handoff.prompt));
    button.textContent = 'Copied for ChatGPT ✓';
    setTimeout(() => {
      if (button.textContent === 'Copied for ChatGPT ✓') button.textContent = 'Copy ChatGPT handoff';
    }, COPY_LABEL_MS);
  } catch (error) {
    button.textContent = previous === 'Preparing…' ? 'Copy ChatGPT handoff' : previous;
    renderCapacityAlert(errorText(error));
  } finally {
    copyBusy = false;
    button.removeAttribute('aria-busy');
    button.disabled = false;
  }
}

// ---- run sync ----

async function syncRun() {
  if (document.hidden || !currentRun) return;
  const id = currentRun;
  let answer;
  try {
    answer = await api(runPath(id, '/status'));
  } catch (error) {
    // A server that restarted no longer knows the UI run: find the job again through its folder.
    if (error.status === 404 && streamLost && id === currentRun) await loadResumable({ recover: true });
    return;
  }
  if (id !== currentRun) return;
  if (answer.autoContinue) renderAutoContinue(answer.autoContinue);
  if (isNumber(answer.nextIndex)) updateLiveProgress(answer.nextIndex, liveProgressTotal);
  const alertShown = !$('capacityAlert').classList.contains('hidden');
  if (answer.status === 'complete' && runStateValue !== 'complete') {
    currentPause = null;
    capacityReady = false;
    stopCapacityPolling();
    hideCapacityAlert();
    $('resumePanel').classList.add('hidden');
    const completed = Array.isArray(answer.completedProductStages) ? answer.completedProductStages.length : 0;
    $('currentStage').textContent = `All ${plural(completed, 'product stage')} recorded complete`;
    updateLiveProgress(liveProgressTotal, liveProgressTotal, 'All stages completed');
    setRunState('complete', 'Complete');
    appendLog('Tovo saved state confirms this job completed.', 'system');
    loadHistory();
    scheduleAllowance();
  } else if (answer.status === 'running' && (runStateValue === 'paused' || alertShown)) {
    currentPause = null;
    capacityReady = false;
    stopCapacityPolling();
    hideCapacityAlert();
    setRunState('running', 'Running — synced from disk');
    $('currentStage').textContent = `Execution step ${(isNumber(answer.nextIndex) ? answer.nextIndex : 0) + 1}`;
    // Continued elsewhere (another tab, or automatically): follow its live output again.
    if (!liveEventStream) connectRun(id);
  }
  if (streamLost && (answer.status === 'running' || answer.status === 'starting' || answer.status === 'paused')) {
    connectRun(id);
  } else if (streamLost && gapCheckAfter && (answer.status === 'complete' || answer.status === 'failed')) {
    // The stream gave up and the run ended meanwhile: no reconnect will look for the gap, so look now.
    const after = gapCheckAfter;
    gapCheckAfter = null;
    checkStreamGap(id, after);
  }
}

// ---- outcome feedback ----

function offerFeedback() {
  if (!betaDiagnostics || !betaDiagnostics.enabled || !currentRun) return;
  feedbackOutcome = null;
  for (const button of document.querySelectorAll('.feedback-outcome')) {
    button.classList.remove('selected');
    button.setAttribute('aria-pressed', 'false');
  }
  $('feedbackNote').value = '';
  $('feedbackStatus').textContent = 'Optional human outcome signal.';
  const send = $('sendFeedback');
  send.disabled = true;
  send.textContent = 'Share outcome →';
  $('feedbackPanel').classList.remove('hidden');
}

function chooseOutcome(button) {
  feedbackOutcome = button.dataset.outcome;
  for (const other of document.querySelectorAll('.feedback-outcome')) {
    other.classList.toggle('selected', other === button);
    other.setAttribute('aria-pressed', other === button ? 'true' : 'false');
  }
  const send = $('sendFeedback');
  send.disabled = false;
  send.textContent = 'Share outcome →';
  $('feedbackStatus').textContent = `Selected: ${button.textContent}. Add an optional note or share now.`;
}

async function sendFeedback() {
  const id = currentRun;
  if (!id || !feedbackOutcome) return;
  const send = $('sendFeedback');
  send.disabled = true;
  send.setAttribute('aria-busy', 'true');
  send.textContent = 'Sharing…';
  try {
    await api(runPath(id, '/feedback'), { method: 'POST', body: { outcome: feedbackOutcome, note: $('feedbackNote').value } });
    $('feedbackStatus').textContent = 'Thanks — outcome shared with Marrowgate.';
    send.textContent = 'Shared ✓';
  } catch (error) {
    const notShared = error.status === 502 && error.body && error.body.shared === false;
    $('feedbackStatus').textContent = notShared ? 'Couldn’t share this time.' : errorText(error);
    send.textContent = 'Try again';
    send.disabled = false;
  } finally {
    send.removeAttribute('aria-busy');
  }
}

// ---- history, models, settings ----

function emptyNote(message) {
  return el('p', { className: 'empty' }, message);
}

async function loadHistory() {
  const list = $('historyList');
  const folder = chosenFolder() || lastRunWorkspace;
  if (!folder) {
    list.replaceChildren(emptyNote('Choose a project or run a job to see its Tovo history.'));
    return;
  }
  try {
    const answer = await api(`/api/history${query({ cwd: folder, limit: 20 })}`);
    const summaries = Array.isArray(answer.summaries) ? answer.summaries : [];
    renderForecastHonesty(answer, summaries);
    if (!summaries.length) {
      list.replaceChildren(emptyNote('No Tovo jobs in this workspace yet.'));
      return;
    }
    list.replaceChildren(...summaries.map((summary) => {
      const variance = isNumber(summary.variancePercent) ? `${summary.variancePercent.toFixed(1)}%` : '—';
      const route = Array.isArray(summary.route) ? summary.route.join(' → ') : '';
      return el('article', { className: 'history-card' },
        el('div', { className: 'history-top' },
          el('div', { className: 'history-task' }, text(summary.task)),
          el('span', { className: 'provider-badge' }, text(summary.provider || 'codex'))),
        el('div', { className: 'history-meta' }, `${formatLocal(summary.at) || '—'} · ${text(summary.status)}`),
        el('div', { className: 'metrics' },
          el('span', { className: 'metric' }, `${formatCredits(summary.forecastCredits)} forecast`),
          el('span', { className: 'metric' }, `${formatCredits(summary.credits)} actual`),
          el('span', { className: 'metric' }, `${variance} variance`),
          el('span', { className: 'metric' }, `${isNumber(summary.repairs) ? summary.repairs : 0} repairs`),
          summary.allowanceConsumed ? el('span', { className: 'metric allowance-metric' }, `Allowance used: ${consumedText(summary.allowanceConsumed)}`) : null),
        route ? el('div', { className: 'history-meta' }, route) : null);
    }));
  } catch (error) {
    list.replaceChildren(emptyNote(errorText(error)));
  }
}

async function loadModels() {
  const list = $('modelList');
  try {
    const answer = await api('/api/models');
    $('catalogMeta').textContent = `${text(answer.source)} catalogue · ${answer.version || 'unknown'} · updated ${formatLocal(answer.updatedAt) || 'unknown'}`;
    const providers = Array.isArray(answer.providers) ? answer.providers : [];
    list.replaceChildren(...providers.map((provider) => {
      const models = provider.models || {};
      return el('article', { className: 'model-card' },
        el('div', { className: 'model-top' },
          el('strong', null, text(provider.label || provider.id)),
          el('span', { className: provider.status === 'experimental' ? 'provider-badge experimental' : 'provider-badge' }, text(provider.status))),
        el('div', { className: 'model-meta' }, provider.effortControl === false
          ? 'Model routing only; no independent effort control'
          : 'Independent reasoning effort supported'),
        el('div', { className: 'model-grid' }, ['cheap', 'routine', 'strong', 'max'].map((tier) => {
          const spec = models[tier] || {};
          return el('div', { className: 'tier' },
            el('span', null, tier),
            el('strong', null, text(spec.model) || '—'),
            el('span', { className: 'model-meta' }, text(spec.status)));
        })));
    }));
    if (!providers.length) list.replaceChildren(emptyNote('No providers in the catalogue.'));
  } catch (error) {
    list.replaceChildren(emptyNote(errorText(error)));
  }
}

async function refreshModels() {
  await withBusy($('refreshModels'), 'Checking…', async () => {
    try {
      await api('/api/catalog/refresh', { method: 'POST', body: {} });
    } catch {
      // A failed refresh leaves the catalogue as it was; the reload below shows it.
    }
    await loadModels();
  });
}

async function loadDiagnosticsPreview() {
  const preview = $('diagnosticsPreview');
  try {
    const answer = await api(`/api/beta-diagnostics/preview${query({ cwd: chosenFolder() })}`);
    preview.textContent = JSON.stringify(answer.payload === undefined ? null : answer.payload, null, 2);
  } catch (error) {
    preview.textContent = errorText(error);
  }
}

function openSettings() {
  refreshDiagnosticsBadge();
  loadDiagnosticsPreview();
  loadPreferences();
}

async function setDiagnostics(enabled) {
  const status = await api('/api/beta-diagnostics', { method: 'POST', body: { enabled } });
  betaDiagnostics = status;
  refreshDiagnosticsBadge();
  return status;
}

async function toggleDiagnostics() {
  const enabled = !(betaDiagnostics && betaDiagnostics.enabled);
  await withBusy($('diagnosticsToggle'), null, async () => {
    try {
      await setDiagnostics(enabled);
    } catch (error) {
      $('diagnosticsPreview').textContent = errorText(error);
    }
  });
}

// Escape leaves the choice for later: the dialog is not offered again in this page.
let consentDismissed = false;

function openConsent() {
  if (consentDismissed) return;
  openDialog($('betaConsent'), $('betaDecline'));
}

async function decideConsent(enabled, button) {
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

// ---- allowance per step, re-approval on overrun, automatic continuation, forecast honesty ----

const AUTO_CONTINUE_REASONS = new Set(['usage_limit', 'handoff_reserve']);
const NOTIFY_ASKED_KEY = 'tovo-notifications-asked';
const ALLOWANCE_DELAY_MS = 800;
let allowanceTimer = null;
let allowanceRun = null;
let allowanceTurns = 0;
let autoContinueState = null;
let autoContinueBusy = false;
let preferences = null;

function formatPoints(value) {
  return isNumber(value) ? value.toFixed(1) : '—';
}

// "5-hour 70% → 66% (−4.0)" per window the reading before the turn names.
function allowanceText(before, after) {
  const parts = [];
  for (const [label, was] of Object.entries(before || {})) {
    if (!isNumber(was)) continue;
    const now = after && isNumber(after[label]) ? after[label] : null;
    parts.push(now === null
      ? `${label} ${Math.round(was)}%`
      : `${label} ${Math.round(was)}% → ${Math.round(now)}% (−${formatPoints(Math.max(0, was - now))})`);
  }
  return parts.join(' · ');
}

function consumedText(consumed) {
  const parts = Object.entries(consumed || {}).filter(([, points]) => isNumber(points))
    .map(([label, points]) => `${label} ${formatPoints(points)}`);
  return parts.length ? `${parts.join(' · ')} percentage points` : '';
}

function renderAllowance(answer) {
  const box = $('allowanceSteps');
  const turns = (Array.isArray(answer && answer.turns) ? answer.turns : [])
    .filter((turn) => turn && (turn.allowanceBefore || turn.allowanceAfter));
  if (!turns.length) {
    box.classList.add('hidden');
    box.replaceChildren();
    return;
  }
  const used = consumedText(answer.consumed);
  box.replaceChildren(
    el('div', { className: 'allowance-head' }, used ? `Allowance used by this job: ${used}` : 'Allowance around each step'),
    ...turns.map((turn) => el('div', { className: 'allowance-step' },
      el('span', { className: 'allowance-stage' }, text(turn.stage)),
      el('span', { className: 'allowance-figures' }, allowanceText(turn.allowanceBefore, turn.allowanceAfter) || '—'))));
  box.classList.remove('hidden');
}

async function loadRunAllowance() {
  const id = currentRun;
  if (!id) return;
  try {
    const answer = await api(runPath(id, '/allowance'));
    if (id !== currentRun) return;
    const turns = Array.isArray(answer && answer.turns) ? answer.turns.length : 0;
    // Each finished turn has read the provider's windows into the series: read usage again so the
    // run-out times follow the run's own pace.
    if (turns > (allowanceRun === id ? allowanceTurns : 0)) loadUsage();
    allowanceRun = id;
    allowanceTurns = turns;
    renderAllowance(answer);
  } catch {
    // The figures are a side note: keep what is shown.
  }
}

// Reads the figures again shortly after the run wrote a turn; a different run starts empty.
function scheduleAllowance() {
  if (allowanceRun && allowanceRun !== currentRun) renderAllowance(null);
  if (allowanceTimer) return;
  allowanceTimer = setTimeout(() => {
    allowanceTimer = null;
    loadRunAllowance();
  }, ALLOWANCE_DELAY_MS);
}

// ---- re-approval on overrun (settings) ----

function renderPreferences() {
  const on = Boolean(preferences && preferences.pauseOverForecast);
  const badge = $('pauseOverForecastState');
  badge.textContent = on ? 'On' : 'Off';
  badge.classList.toggle('experimental', !on);
  const button = $('pauseOverForecastToggle');
  button.textContent = on ? 'Let jobs run past their forecast' : 'Pause jobs that overrun their forecast';
  button.setAttribute('aria-pressed', String(on));
}

async function loadPreferences() {
  try {
    preferences = await api('/api/settings');
  } catch {
    preferences = null;
  }
  renderPreferences();
}

async function togglePauseOverForecast() {
  const enabled = !(preferences && preferences.pauseOverForecast);
  await withBusy($('pauseOverForecastToggle'), null, async () => {
    try {
      preferences = await api('/api/settings', { method: 'POST', body: { pauseOverForecast: enabled } });
    } catch (error) {
      $('pauseOverForecastState').textContent = errorText(error);
      return;
    }
    renderPreferences();
  });
}

// ---- continue automatically when capacity returns ----

function autoContinueOffered() {
  const reason = currentPause && currentPause.reason;
  return Boolean(currentRun) && runStateValue === 'paused' && AUTO_CONTINUE_REASONS.has(reason);
}

function renderAutoContinue(record) {
  if (record) autoContinueState = { ...record, run: currentRun };
  const offered = autoContinueOffered();
  $('autoContinueChoice').classList.toggle('hidden', !offered);
  const mine = autoContinueState && autoContinueState.run === currentRun;
  const on = offered && Boolean(mine && autoContinueState.enabled);
  if (!autoContinueBusy) $('autoContinue').checked = on;
  const note = $('autoContinueNote');
  const next = on ? formatLocal(autoContinueState.nextCheckAt) : null;
  note.textContent = on ? `Tovo will continue this job by itself when capacity returns${next ? ` · next check ${next}` : ''}.` : '';
  note.classList.toggle('hidden', !on);
}

async function chooseAutoContinue() {
  const id = currentRun;
  const box = $('autoContinue');
  const enabled = box.checked;
  if (!id) return;
  autoContinueBusy = true;
  box.disabled = true;
  try {
    const answer = await api(runPath(id, '/auto-continue'), { method: 'POST', body: { enabled } });
    if (id === currentRun) autoContinueState = { ...answer, run: id };
  } catch (error) {
    box.checked = !enabled;
    const note = $('autoContinueNote');
    note.textContent = errorText(error);
    note.classList.remove('hidden');
    return;
  } finally {
    autoContinueBusy = false;
    box.disabled = false;
  }
  renderAutoContinue();
}

// ---- forecast honesty (history) ----

function forecastAccuracyText(accuracy) {
  if (!accuracy || !isNumber(accuracy.runs) || accuracy.runs < 2) {
    return 'Forecast accuracy appears once two completed jobs can be compared with their forecasts.';
  }
  return `Forecast accuracy: ${accuracy.withinRange} of ${accuracy.runs} completed runs within the forecast range `
    + `(${accuracy.withinRangePercent}%) · median actual/expected ${accuracy.medianRatio.toFixed(2)}×`;
}

// One column per judged run, oldest on the left: the forecast range as a bar, the actual spend
// as a dot (filled inside the range, hollow outside it).
function forecastChart(runs) {
  const width = 560;
  const height = 160;
  const pad = { left: 44, right: 12, top: 12, bottom: 22 };
  const top = Math.max(...runs.map((run) => Math.max(run.forecastHigh, run.credits))) * 1.1 || 1;
  const y = (value) => pad.top + (height - pad.top - pad.bottom) * (1 - value / top);
  const step = (width - pad.left - pad.right) / runs.length;
  const svg = svgNode('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', class: 'forecast-svg' },
    svgNode('title', null, 'Forecast range against actual spend per completed run'),
    svgNode('line', { x1: pad.left, y1: y(0), x2: width - pad.right, y2: y(0), class: 'chart-axis' }),
    svgNode('text', { x: pad.left - 6, y: y(0), class: 'chart-label', 'text-anchor': 'end' }, '0'),
    svgNode('text', { x: pad.left - 6, y: y(top / 1.1) + 4, class: 'chart-label', 'text-anchor': 'end' }, formatCredits(top / 1.1)));
  runs.forEach((run, index) => {
    const x = pad.left + step * (index + 0.5);
    const inside = run.credits >= run.forecastLow && run.credits <= run.forecastHigh;
    const label = `${text(run.task)}: forecast ${formatCredits(run.forecastLow)}–${formatCredits(run.forecastHigh)}, actual ${formatCredits(run.credits)} credits`;
    svg.append(svgNode('g', { class: inside ? 'chart-run inside' : 'chart-run outside' },
      svgNode('title', null, label),
      svgNode('rect', { x: x - Math.min(10, step / 4), y: y(run.forecastHigh), width: Math.min(20, step / 2), height: Math.max(1, y(run.forecastLow) - y(run.forecastHigh)), rx: 3, class: 'chart-range' }),
      svgNode('circle', { cx: x, cy: y(run.credits), r: 4.5, class: 'chart-actual' })));
  });
  return svg;
}

function renderForecastHonesty(answer, summaries) {
  const box = $('forecastHonesty');
  const runs = (summaries || []).filter((summary) => summary.status === 'complete' && isNumber(summary.credits)
    && isNumber(summary.forecastCredits) && summary.forecastCredits > 0
    && isNumber(summary.forecastLow) && isNumber(summary.forecastHigh)).reverse();
  if (!runs.length) {
    box.classList.add('hidden');
    return;
  }
  $('forecastAccuracy').textContent = forecastAccuracyText(answer && answer.forecastAccuracy);
  $('forecastChart').replaceChildren(forecastChart(runs));
  box.classList.remove('hidden');
}

// ---- notifications ----

// Asked once, when the user starts a job: never on page load.
function askNotificationPermission() {
  if (!('Notification' in window) || Notification.permission !== 'default') return;
  try {
    if (localStorage.getItem(NOTIFY_ASKED_KEY)) return;
    localStorage.setItem(NOTIFY_ASKED_KEY, '1');
  } catch {
    // Without storage the browser's own answer still keeps us from asking twice.
  }
  Notification.requestPermission().catch(() => {});
}

function notifyRunState(event) {
  if (!document.hidden || !('Notification' in window) || Notification.permission !== 'granted') return;
  const reason = event.pause && event.pause.reason;
  let title;
  let body;
  if (event.status === 'paused') {
    title = 'Tovo paused the job';
    body = reason === 'over_forecast' ? 'Spend passed the forecast you approved. Continue to approve more.'
      : AUTO_CONTINUE_REASONS.has(reason) ? 'Provider capacity is short. The job is preserved.'
        : 'The job is preserved with a continuation handoff.';
  } else if (event.status === 'complete') {
    title = 'Tovo job complete';
    body = 'Every stage finished.';
  } else {
    title = 'Tovo job stopped';
    body = 'The execution ended with an error. Open Tovo for the log.';
  }
  try {
    new Notification(title, { body, tag: `tovo-${currentRun || 'run'}` });
  } catch {
    // A browser that refuses to show it leaves the page as the record.
  }
}

function wireAdditions() {
  $('pauseOverForecastToggle').addEventListener('click', togglePauseOverForecast);
  $('autoContinue').addEventListener('change', chooseAutoContinue);
}

// ---- timers ----

function tick() {
  if (runStartedAt) $('elapsed').textContent = formatElapsed((runEndedAt || Date.now()) - runStartedAt);
  if (lastActivityAt) {
    const quiet = Date.now() - lastActivityAt;
    $('lastActivity').textContent = formatAge(Math.max(0, quiet));
    const streamQuiet = liveEventStream && lastStreamAt ? Date.now() - lastStreamAt : quiet;
    if (streamQuiet > QUIET_LIMIT_MS && runStateValue === 'running') setRunState('waiting', 'Waiting for provider…');
  }
  // Only the countdown moves: the message, the details and any selection stay.
  if (!$('capacityAlert').classList.contains('hidden')) drawCapacityAlert();
}

// ---- wiring ----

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
    if (currentBrowsePath) withBusy(event.currentTarget, null, () => pickFolder(currentBrowsePath));
  });
  $('projectFinder').addEventListener('close', () => returnFocus($('projectFinder')));
  $('betaConsent').addEventListener('cancel', () => {
    consentDismissed = true;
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
