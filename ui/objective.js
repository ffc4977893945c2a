// The objective panel's project context: the chosen folder, the server's status for it, and the
// saved job a project may hold.

import { api, errorText, query } from './api.js';
import { hideCapacityAlert } from './capacity.js';
import { $, el, fill, withBusy } from './dom.js';
import { closeFinder } from './finder.js';
import { hideBusyProject } from './forecast.js';
import { isNumber, plural, text } from './format.js';
import { demoteLivePanel, setRunState, updateLiveProgress } from './live.js';
import { openConsent, refreshDiagnosticsBadge } from './settings.js';
import { state } from './state.js';
import { connectRun } from './stream.js';
import { loadUsage } from './usage.js';

export function chosenFolder() {
  return $('cwd').value || null;
}

// The chosen project is kept in the address too, so a reload or a second tab opened from it
// finds the same project and its job.
export function setChosenFolder(path) {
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

export function forgetForecast() {
  state.currentForecast = null;
  hideBusyProject();
  $('forecastPanel').classList.add('hidden');
}

export function showEmptyContext() {
  demoteLivePanel();
  setChosenFolder('');
  resetSelectedContext();
  setActiveChoice('clearProject');
  clearNotice();
  forgetForecast();
  state.currentResumable = null;
  $('resumePanel').classList.add('hidden');
  // The workspace of a job that is no longer followed is not the context any more.
  if (state.runStateValue !== 'running' && state.runStateValue !== 'waiting') $('runWorkspace').classList.add('hidden');
}

export function showWorkspace(context, label) {
  const box = $('runWorkspace');
  if (!context || !context.cwd) {
    box.classList.add('hidden');
    return;
  }
  state.lastRunWorkspace = context.cwd;
  const name = label || context.label || (context.managed ? 'Tovo workspace' : 'Existing project');
  const actions = Array.isArray(context.externalActions) ? context.externalActions.filter(Boolean) : [];
  fill(box,
    el('strong', null, name),
    el('code', null, context.cwd),
    context.created ? el('span', { className: 'muted' }, 'created for this objective') : null,
    actions.length ? el('span', { className: 'muted' }, `External actions: ${actions.join(', ')}`) : null);
  box.classList.remove('hidden');
}

export async function loadStatus() {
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
  state.currentStatus = status;
  state.betaDiagnostics = status.betaDiagnostics || null;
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
  if (state.betaDiagnostics && !state.betaDiagnostics.decided) openConsent();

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

export async function loadResumable({ recover = false } = {}) {
  state.currentResumable = null;
  $('resumePanel').classList.add('hidden');
  $('openPausedJob').classList.add('hidden');
  const folder = recover ? chosenFolder() || state.lastRunWorkspace : chosenFolder();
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
    if (recent.uiRunId && recent.uiRunId !== state.currentRun) connectRun(recent.uiRunId, { keepLog: recover });
    updateLiveProgress(recent.nextIndex, recent.totalSteps, 'All stages completed');
    state.currentPause = null;
    state.capacityReady = false;
    hideCapacityAlert();
    setRunState('complete', 'Complete');
    $('currentStage').textContent = `All ${plural(completed, 'product stage')} recorded complete`;
    $('currentRoute').textContent = `${text(recent.nextIndex)}/${text(recent.totalSteps)} steps`;
    showWorkspace({ cwd: folder }, 'Existing project');
    return;
  }
  if (!run) return;

  state.currentResumable = run;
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
  if (run.uiRunId && run.uiRunId !== state.currentRun) {
    if (!recover) {
      state.runStartedAt = null;
      state.runEndedAt = null;
    }
    if (!running) {
      state.currentPause = run.pause || null;
      state.capacityUsage = run.usage || (run.pause && run.pause.usage) || null;
    }
    connectRun(run.uiRunId, { keepLog: recover });
  }
  $('currentRoute').textContent = running ? 'Running elsewhere' : interrupted ? 'Interrupted' : 'Paused';
}

export async function pickFolder(path) {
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

export async function chooseProjectNative() {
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
