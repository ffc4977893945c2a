// The live event stream of a UI run, the gaps a broken stream leaves, and the run sync that
// catches what the stream missed.

import { api, query, runPath } from './api.js';
import {
  hideCapacityAlert, renderAutoContinue, renderCapacityAlert, startCapacityPolling, stopCapacityPolling,
} from './capacity.js';
import { $ } from './dom.js';
import { offerFeedback } from './feedback.js';
import { isNumber, plural, text } from './format.js';
import { loadHistory } from './history.js';
import { scheduleAllowance, setRunState, updateLiveProgress } from './live.js';
import { appendLog, clearLog } from './log.js';
import { notifyRunState } from './notify.js';
import { loadResumable } from './objective.js';
import { parseLiveEvent } from './readings.js';
import { state } from './state.js';
import { loadUsage, renderUsagePill } from './usage.js';

// How long a live stream may stay silent (heartbeats included) before the page calls it lost.
// `?quietMs=` in the address shortens it, so the behaviour can be seen without a long wait.
export const QUIET_LIMIT_MS = (() => {
  const asked = Number(new URL(window.location.href).searchParams.get('quietMs'));
  return Number.isFinite(asked) && asked > 0 ? asked : 90000;
})();

const SEEN_IDS_MAX = 3000;
const SEEN_IDS_KEEP = 1500;

export function closeStream() {
  if (state.liveEventStream) state.liveEventStream.close();
  state.liveEventStream = null;
}

function rememberEventId(id) {
  state.liveEventIds.add(id);
  if (state.liveEventIds.size > SEEN_IDS_MAX) state.liveEventIds = new Set([...state.liveEventIds].slice(-SEEN_IDS_KEEP));
}

// Opens the live stream of a UI run. A different run starts a fresh log; `keepLog` follows the
// same job under a new UI run id (after a server restart), where event ids are shared.
export function connectRun(id, { keepLog = false } = {}) {
  closeStream();
  const sameRun = id === state.currentRun;
  if (!sameRun && !keepLog) {
    state.liveEventIds = new Set();
    state.lastEventId = null;
    clearLog();
    state.liveProgressIndex = 0;
  }
  // A gap is looked for only in the run whose stream broke.
  if (!sameRun) {
    state.gapCheckAfter = null;
    state.gapNoticeAfter = null;
  }
  state.currentRun = id;
  state.streamLost = false;
  $('feedbackPanel').classList.add('hidden');
  loadUsage();
  setRunState('running', 'Running');
  if (!state.runStartedAt || state.runEndedAt) {
    state.runStartedAt = Date.now();
    state.runEndedAt = null;
    state.clockProvisional = true;
  }

  const resumeFrom = (sameRun || keepLog) && state.lastEventId ? query({ after: state.lastEventId }) : '';
  const stream = new EventSource(runPath(id, `/events${resumeFrom}`));
  state.liveEventStream = stream;

  state.lastStreamAt = Date.now();
  stream.onopen = () => {
    if (stream !== state.liveEventStream) return;
    state.lastStreamAt = Date.now();
    if (state.gapCheckAfter) checkStreamGap(id, state.gapCheckAfter, { replaying: true });
    state.gapCheckAfter = null;
    $('liveFeedStatus').textContent = 'Receiving live output';
    if (state.runStateValue === 'waiting') setRunState('running', 'Running');
  };
  stream.onmessage = (message) => {
    if (stream !== state.liveEventStream) return;
    state.lastStreamAt = Date.now();
    const event = parseLiveEvent(message.data);
    if (event) handleLiveEvent(event);
  };
  stream.onerror = () => {
    if (stream !== state.liveEventStream) return;
    if (!state.gapCheckAfter) state.gapCheckAfter = state.lastEventId;
    setRunState('waiting', 'Running — reconnecting');
    $('liveFeedStatus').textContent = 'Reconnecting to stream';
    // A closed stream (the server no longer knows the run) is picked up again by the run sync.
    if (stream.readyState === EventSource.CLOSED) state.streamLost = true;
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
  if (id !== state.currentRun || !lines.length || lines.some((event) => event && event.id === droppedAfter)) return;
  const last = lines[lines.length - 1];
  if (replaying && last && last.id && !state.liveEventIds.has(last.id)) state.gapNoticeAfter = last.id;
  else tellStreamGap();
}

function tellStreamGap() {
  state.gapNoticeAfter = null;
  appendLog('Some live output was missed while the stream was cut; the job’s own log keeps all of it.', 'system');
}

function handleLiveEvent(event) {
  if (event.id) {
    if (state.liveEventIds.has(event.id)) return;
    rememberEventId(event.id);
    state.lastEventId = event.id;
  }
  switch (event.kind) {
    case 'heartbeat': {
      const at = event.lastActivityAt ? Date.parse(event.lastActivityAt) : NaN;
      if (Number.isFinite(at)) state.lastActivityAt = at;
      if (state.runStateValue === 'waiting' && $('runStateText').textContent === 'Waiting for provider…') setRunState('running', 'Running');
      break;
    }
    case 'snapshot': {
      if (isNumber(event.totalSteps) && event.totalSteps > 0) updateLiveProgress(event.nextIndex, event.totalSteps);
      if (event.status === 'running') setRunState('running', 'Running');
      const started = event.startedAt ? Date.parse(event.startedAt) : NaN;
      if (Number.isFinite(started) && (!state.runStartedAt || state.clockProvisional)) {
        state.runStartedAt = started;
        state.clockProvisional = false;
      }
      break;
    }
    case 'progress': {
      // A completed job's replayed progress is history: the completion summary stays.
      if (state.runStateValue === 'complete') break;
      state.lastActivityAt = Date.now();
      updateLiveProgress(event.nextIndex, event.totalSteps, event.nextStep || undefined);
      $('currentStage').textContent = event.nextStep || `${text(event.nextIndex)}/${text(event.totalSteps)} steps`;
      if (event.status === 'running') {
        state.currentPause = null;
        state.capacityReady = false;
        hideCapacityAlert();
        setRunState('running', 'Running');
      }
      break;
    }
    case 'state':
      // The run ended before the replay reached the line the notice waits for.
      if (state.gapNoticeAfter) tellStreamGap();
      handleStateEvent(event);
      break;
    default:
      break;
  }
  if (event.line !== undefined && event.line !== null) {
    appendLog(event.line, event.stream);
    scheduleAllowance();
    $('liveFeedStatus').textContent = 'Live output · just now';
    if (state.runStateValue === 'waiting' && $('runStateText').textContent === 'Waiting for provider…') setRunState('running', 'Running');
  }
  if (state.gapNoticeAfter && event.id === state.gapNoticeAfter) tellStreamGap();
}

function handleStateEvent(event) {
  closeStream();
  notifyRunState(event);
  // The saved job's panel was drawn from the server's answer when the tab opened ("Tovo execution
  // detected"): the job has stopped since, so it is drawn again from a new answer.
  if (state.currentResumable && (event.status === 'interrupted' || event.status === 'paused')) loadResumable({ recover: true });
  scheduleAllowance();
  if (event.usage) renderUsagePill(event.usage);
  if (event.status === 'paused') {
    const pause = event.pause || null;
    const reason = pause && pause.reason;
    setRunState('paused', reason === 'handoff_reserve' ? 'Handoff reserve' : reason === 'over_forecast' ? 'Over forecast' : 'Paused');
    state.currentPause = pause || state.currentPause || {};
    state.capacityUsage = event.usage || (pause && pause.usage) || state.capacityUsage;
    state.capacityReserve = (pause && pause.reserve) || null;
    state.capacityReady = false;
    renderCapacityAlert();
    startCapacityPolling();
  } else if (event.status === 'interrupted') {
    setRunState('paused', 'Interrupted');
    state.currentPause = { reason: 'interrupted_run' };
    state.capacityReady = false;
    stopCapacityPolling();
    renderCapacityAlert();
  } else if (event.status === 'complete') {
    if (state.liveProgressTotal) updateLiveProgress(state.liveProgressTotal, state.liveProgressTotal, 'All stages completed');
    setRunState('complete', 'Complete');
    state.currentPause = null;
    state.capacityReady = false;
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

export async function syncRun() {
  if (document.hidden || !state.currentRun) return;
  const id = state.currentRun;
  let answer;
  try {
    answer = await api(runPath(id, '/status'));
  } catch (error) {
    // A server that restarted no longer knows the UI run: find the job again through its folder.
    if (error.status === 404 && state.streamLost && id === state.currentRun) await loadResumable({ recover: true });
    return;
  }
  if (id !== state.currentRun) return;
  if (answer.autoContinue) renderAutoContinue(answer.autoContinue);
  if (isNumber(answer.nextIndex)) updateLiveProgress(answer.nextIndex, state.liveProgressTotal);
  const alertShown = !$('capacityAlert').classList.contains('hidden');
  if (answer.status === 'complete' && state.runStateValue !== 'complete') {
    state.currentPause = null;
    state.capacityReady = false;
    stopCapacityPolling();
    hideCapacityAlert();
    $('resumePanel').classList.add('hidden');
    const completed = Array.isArray(answer.completedProductStages) ? answer.completedProductStages.length : 0;
    $('currentStage').textContent = `All ${plural(completed, 'product stage')} recorded complete`;
    updateLiveProgress(state.liveProgressTotal, state.liveProgressTotal, 'All stages completed');
    setRunState('complete', 'Complete');
    appendLog('Tovo saved state confirms this job completed.', 'system');
    loadHistory();
    scheduleAllowance();
  } else if (answer.status === 'running' && (state.runStateValue === 'paused' || alertShown)) {
    state.currentPause = null;
    state.capacityReady = false;
    stopCapacityPolling();
    hideCapacityAlert();
    setRunState('running', 'Running — synced from disk');
    $('currentStage').textContent = `Execution step ${(isNumber(answer.nextIndex) ? answer.nextIndex : 0) + 1}`;
    // Continued elsewhere (another tab, or automatically): follow its live output again.
    if (!state.liveEventStream) connectRun(id);
  }
  if (state.streamLost && (answer.status === 'running' || answer.status === 'starting' || answer.status === 'paused')) {
    connectRun(id);
  } else if (state.streamLost && state.gapCheckAfter && (answer.status === 'complete' || answer.status === 'failed')) {
    // The stream gave up and the run ended meanwhile: no reconnect will look for the gap, so look now.
    const after = state.gapCheckAfter;
    state.gapCheckAfter = null;
    checkStreamGap(id, after);
  }
}
