// The capacity alert of a paused job: its texts, the capacity checks, continuing the job, the
// ChatGPT handoff and continuing automatically when capacity returns.

import { api, errorText, query, runPath } from './api.js';
import { $, el, setTextIfChanged, writeClipboard } from './dom.js';
import { formatLocal, formatReset, isNumber, plural, text } from './format.js';
import { setRunState, updateLiveProgress } from './live.js';
import { appendLog } from './log.js';
import { chosenFolder } from './objective.js';
import { AUTO_CONTINUE_REASONS, capacityAlertKind, resetTimeFor } from './readings.js';
import { state } from './state.js';
import { connectRun } from './stream.js';
import { renderUsagePill, usageWindows } from './usage.js';

const CAPACITY_POLL_MS = 30000;
const COPY_LABEL_MS = 1800;

export function hideCapacityAlert() {
  $('capacityAlert').classList.add('hidden');
  $('handoffLocation').classList.add('hidden');
}

// Draws the capacity alert. A message given here stays until the alert is drawn again with
// another one (or none): the clock's redraw keeps it.
export function renderCapacityAlert(message) {
  state.capacityAlertMessage = message || null;
  drawCapacityAlert();
}

export function drawCapacityAlert() {
  const message = state.capacityAlertMessage;
  const pause = state.currentPause || null;
  const usage = state.capacityUsage || (pause && pause.usage) || null;
  if (!usage && !pause) return;
  const reserve = state.capacityReserve || (pause && pause.reserve) || null;
  const reason = pause && pause.reason;

  const kind = capacityAlertKind(reason, reserve, usage);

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
  const pageTitle = state.capacityReady && kind !== 'overrun' ? 'Tovo — capacity restored' : title;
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
    const project = handoff.projectPath || state.lastRunWorkspace || chosenFolder() || 'current project';
    const handoffText = `ChatGPT handoff ready\n${text(handoff.path)}\nProject files: ${project}`;
    if (box.textContent !== handoffText) box.replaceChildren(el('strong', null, 'ChatGPT handoff ready'), '\n', text(handoff.path), '\n', `Project files: ${project}`);
    box.classList.remove('hidden');
    if (!state.copyBusy) $('copyHandoff').disabled = false;
  } else {
    box.classList.add('hidden');
    if (!state.copyBusy) $('copyHandoff').disabled = !state.currentRun;
  }

  if (!state.continueBusy) {
    const pauseReserve = pause && pause.reserve;
    const reserveSaysPause = reserve ? Boolean(reserve.shouldPause) : Boolean(pauseReserve && pauseReserve.shouldPause);
    const ready = Boolean(state.currentRun) && (kind === 'provider' || kind === 'overrun' || kind === 'interrupted' || state.capacityReady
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

export function stopCapacityPolling() {
  if (state.capacityTimer) clearInterval(state.capacityTimer);
  state.capacityTimer = null;
}

export function startCapacityPolling() {
  stopCapacityPolling();
  checkRunCapacity();
  state.capacityTimer = setInterval(() => {
    if (!document.hidden) checkRunCapacity();
  }, CAPACITY_POLL_MS);
}

export async function checkRunCapacity() {
  const id = state.currentRun;
  if (!id) {
    // A forecast refused for capacity has no run yet: show the provider's current usage.
    try {
      state.capacityUsage = await api(`/api/usage${query({ provider: $('provider').value || 'codex' })}`);
      renderCapacityAlert();
    } catch (error) {
      renderCapacityAlert(errorText(error));
    }
    return;
  }
  try {
    const answer = await api(runPath(id, '/capacity'));
    if (id !== state.currentRun) return;
    state.capacityUsage = answer.usage || state.capacityUsage;
    state.capacityReserve = answer.reserve || null;
    state.capacityReady = Boolean(answer.ready);
    if (answer.usage) renderUsagePill(answer.usage);
    renderCapacityAlert();
    // An overrun waits for the user's approval, not for capacity: its own label stays.
    if (answer.ready && !(state.currentPause && state.currentPause.reason === 'over_forecast')) {
      setRunState('paused', 'Ready to continue');
      if (!state.continueBusy) {
        $('continueJob').disabled = false;
        $('continueJob').textContent = 'Continue job →';
      }
      document.title = 'Tovo — capacity restored';
    }
  } catch (error) {
    if (id === state.currentRun) renderCapacityAlert(errorText(error));
  }
}

export async function continueJob() {
  const id = state.currentRun;
  if (!id) return;
  const button = $('continueJob');
  state.continueBusy = true;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = 'Checking…';
  setRunState('waiting', 'Checking provider capacity…');
  try {
    const answer = await api(runPath(id, '/continue'), { method: 'POST', body: {} });
    state.continueBusy = false;
    stopCapacityPolling();
    hideCapacityAlert();
    $('resumePanel').classList.add('hidden');
    state.currentPause = null;
    state.capacityReserve = null;
    state.capacityReady = false;
    document.title = 'Tovo';
    setRunState('running', 'Running');
    // The session's clock goes on from where the job started; it does not start again.
    if (!state.runStartedAt) state.runStartedAt = Date.now();
    state.runEndedAt = null;
    state.lastActivityAt = Date.now();
    updateLiveProgress(state.liveProgressIndex, state.liveProgressTotal);
    appendLog('↳ Continuing the preserved execution…', 'system');
    connectRun(answer.id || id);
  } catch (error) {
    state.continueBusy = false;
    const body = error.body || {};
    if (body.usage) {
      state.capacityUsage = body.usage;
      if (body.reserve) state.capacityReserve = body.reserve;
      state.capacityReady = false;
      renderCapacityAlert();
    } else {
      renderCapacityAlert(errorText(error));
    }
    setRunState('paused', 'Resume blocked');
    button.disabled = false;
    button.textContent = 'Continue job →';
  } finally {
    state.continueBusy = false;
    button.removeAttribute('aria-busy');
  }
}

export async function copyHandoff() {
  const id = state.currentRun;
  if (!id) return;
  const button = $('copyHandoff');
  const previous = button.textContent;
  state.copyBusy = true;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  button.textContent = 'Preparing…';
  try {
    const answer = await api(runPath(id, '/handoff'), { method: 'POST', body: {} });
    state.currentPause = { ...(state.currentPause || {}), handoff: answer.handoff };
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
    state.copyBusy = false;
    button.removeAttribute('aria-busy');
    button.disabled = false;
  }
}

function autoContinueOffered() {
  const reason = state.currentPause && state.currentPause.reason;
  return Boolean(state.currentRun) && state.runStateValue === 'paused' && AUTO_CONTINUE_REASONS.has(reason);
}

export function renderAutoContinue(record) {
  if (record) state.autoContinueState = { ...record, run: state.currentRun };
  const offered = autoContinueOffered();
  $('autoContinueChoice').classList.toggle('hidden', !offered);
  const mine = state.autoContinueState && state.autoContinueState.run === state.currentRun;
  const on = offered && Boolean(mine && state.autoContinueState.enabled);
  if (!state.autoContinueBusy) $('autoContinue').checked = on;
  const note = $('autoContinueNote');
  const next = on ? formatLocal(state.autoContinueState.nextCheckAt) : null;
  note.textContent = on ? `Tovo will continue this job by itself when capacity returns${next ? ` · next check ${next}` : ''}.` : '';
  note.classList.toggle('hidden', !on);
}

export async function chooseAutoContinue() {
  const id = state.currentRun;
  const box = $('autoContinue');
  const enabled = box.checked;
  if (!id) return;
  state.autoContinueBusy = true;
  box.disabled = true;
  try {
    const answer = await api(runPath(id, '/auto-continue'), { method: 'POST', body: { enabled } });
    if (id === state.currentRun) state.autoContinueState = { ...answer, run: id };
  } catch (error) {
    box.checked = !enabled;
    const note = $('autoContinueNote');
    note.textContent = errorText(error);
    note.classList.remove('hidden');
    return;
  } finally {
    state.autoContinueBusy = false;
    box.disabled = false;
  }
  renderAutoContinue();
}
