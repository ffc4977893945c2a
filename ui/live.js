// The live run panel: the run's state, its progress and stage chips, and the allowance each
// step used.

import { api, runPath } from './api.js';
import { $, el } from './dom.js';
import { allowanceText, consumedText, isNumber, text } from './format.js';
import { clearLog } from './log.js';
import { progressChip, progressStep } from './progress.js';
import { state } from './state.js';
import { closeStream } from './stream.js';
import { loadUsage } from './usage.js';
import { objectiveViewShowing } from './views.js';

const MAX_CHIPS = 80;

function resetProgress(label) {
  state.liveProgressIndex = 0;
  state.liveProgressTotal = 0;
  updateLiveProgress(0, 0, label);
}

export function startLiveSession() {
  closeStream();
  state.liveEventIds = new Set();
  state.lastEventId = null;
  state.gapCheckAfter = null;
  state.gapNoticeAfter = null;
  state.streamLost = false;
  resetProgress('Preparing execution');
  state.runStartedAt = Date.now();
  state.runEndedAt = null;
  state.clockProvisional = false;
  state.lastActivityAt = Date.now();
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

export function demoteLivePanel() {
  const panel = $('livePanel');
  if (!panel.classList.contains('live-promoted')) return;
  $('runView').append($('capacityAlert'), panel, $('feedbackPanel'));
  panel.classList.remove('live-promoted');
}

export function setRunState(next, label) {
  state.runStateValue = next;
  $('runState').className = `run-state ${next}`;
  $('runStateText').textContent = label;
  if (next === 'running' || next === 'waiting') promoteLivePanel();
  if (objectiveViewShowing() && next !== 'idle') {
    const titles = { complete: 'Job complete', paused: 'Ready to continue', failed: 'Execution stopped' };
    $('pageTitle').textContent = titles[next] || 'Tovo is underway';
  }
  const activity = $('liveActivity');
  const active = next === 'running' || next === 'waiting';
  activity.classList.toggle('hidden', !active);
  activity.classList.toggle('reconnecting', next === 'waiting');
  $('liveActivityText').textContent = next === 'waiting'
    ? 'Reconnecting to the live execution stream…'
    : 'Waiting for the next execution event…';
  const feed = {
    complete: 'Execution completed',
    paused: 'Paused · progress preserved',
    failed: 'Execution stopped',
    waiting: 'Reconnecting to stream',
    running: 'Receiving live output',
  };
  if (feed[next]) $('liveFeedStatus').textContent = feed[next];
  if (next === 'complete' || next === 'failed' || next === 'paused') {
    if (state.runStartedAt && !state.runEndedAt) state.runEndedAt = Date.now();
  } else if (next === 'running' || next === 'waiting') {
    state.runEndedAt = null;
  }
}

export function updateLiveProgress(index, total, stage) {
  if (isNumber(total) && total > 0) state.liveProgressTotal = total;
  if (isNumber(index)) state.liveProgressIndex = Math.max(state.liveProgressIndex, index);
  const percent = state.liveProgressTotal ? Math.min(100, Math.round((state.liveProgressIndex / state.liveProgressTotal) * 100)) : 0;
  $('liveProgressFill').style.width = `${percent}%`;
  $('liveProgressTrack').setAttribute('aria-valuenow', String(percent));
  $('liveProgressCount').textContent = `${state.liveProgressIndex} / ${state.liveProgressTotal || '—'} steps`;
  if (stage) state.liveProductCurrent = stage;
  $('liveStageLabel').textContent = state.liveProductCurrent;
}

function addChip(label, kind) {
  const strip = $('stageStrip');
  strip.append(el('span', { className: kind ? `stage-chip ${kind}` : 'stage-chip' }, label));
  while (strip.childElementCount > MAX_CHIPS) strip.firstElementChild.remove();
}

// Reads the executor's progress lines for the stage label, the route and the chips. Lines of a
// job already shown as complete (a replay) add chips only, so the completion summary stays.
// Lines are matched where they start, as progress.js explains.
export function readProgressLine(line) {
  if (state.runStateValue !== 'complete') {
    const step = progressStep(line);
    if (step.stage !== undefined) $('currentStage').textContent = step.stage;
    if (step.progress) updateLiveProgress(step.progress.index, step.progress.total, step.progress.label);
    if (step.route) {
      $('currentRoute').textContent = step.route.shown;
      $('liveFeedStatus').textContent = `Routing · ${step.route.name}`;
    }
  }
  const chip = progressChip(line);
  if (chip) addChip(chip.label, chip.kind);
}

const ALLOWANCE_DELAY_MS = 800;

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
  const id = state.currentRun;
  if (!id) return;
  try {
    const answer = await api(runPath(id, '/allowance'));
    if (id !== state.currentRun) return;
    const turns = Array.isArray(answer && answer.turns) ? answer.turns.length : 0;
    // Each finished turn has read the provider's windows into the series: read usage again so the
    // run-out times follow the run's own pace.
    if (turns > (state.allowanceRun === id ? state.allowanceTurns : 0)) loadUsage();
    state.allowanceRun = id;
    state.allowanceTurns = turns;
    renderAllowance(answer);
  } catch {
    // The figures are a side note: keep what is shown.
  }
}

// Reads the figures again shortly after the run wrote a turn; a different run starts empty.
export function scheduleAllowance() {
  if (state.allowanceRun && state.allowanceRun !== state.currentRun) renderAllowance(null);
  if (state.allowanceTimer) return;
  state.allowanceTimer = setTimeout(() => {
    state.allowanceTimer = null;
    loadRunAllowance();
  }, ALLOWANCE_DELAY_MS);
}
