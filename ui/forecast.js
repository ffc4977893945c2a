// The forecast panel: analysing an objective, showing its forecast and approving it.

import { api, errorText } from './api.js';
import { hideCapacityAlert, renderCapacityAlert, stopCapacityPolling } from './capacity.js';
import { $, el, fill, withBusy } from './dom.js';
import { formatBalance, formatCredits, isNumber, plural, text, toNumber } from './format.js';
import { setRunState, startLiveSession } from './live.js';
import { appendLog } from './log.js';
import { askNotificationPermission } from './notify.js';
import { chosenFolder, forgetForecast, setChosenFolder, showWorkspace } from './objective.js';
import { fitClass, isTight } from './readings.js';
import { state } from './state.js';
import { closeStream, connectRun } from './stream.js';
import { loadUsage, renderUsagePill, usageWindows } from './usage.js';

function setApproveButton(forecast) {
  const approve = $('approve');
  approve.disabled = false;
  approve.textContent = isTight(forecast) ? 'Run anyway →' : 'Approve & run →';
}

export async function analyse(trigger) {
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
      state.capacityUsage = body.usage;
      state.capacityReserve = body.reserve || null;
      const reserve = body.reserve || {};
      const message = reserve.state === 'reserve'
        ? `Tovo is protecting the final ${text(reserve.reservePercent)}% of provider capacity. Analyse this job after capacity recovers.`
        : 'Tovo cannot analyse a new job until provider capacity is available.';
      renderCapacityAlert(message);
    }
    state.currentForecast = null;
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

export function openPausedJob() {
  const id = $('openPausedJob').dataset.run;
  if (!id) return;
  forgetForecast();
  $('resumePanel').classList.add('hidden');
  $('openPausedJob').classList.add('hidden');
  state.runStartedAt = null;
  state.runEndedAt = null;
  connectRun(id);
}

function renderForecast(answer) {
  const forecast = answer.forecast || {};
  stopCapacityPolling();
  // A paused job put aside for this objective stays one click away: the server no longer offers
  // it as the project's saved job once a newer forecast exists, so the page keeps its run id.
  const putAside = state.runStateValue === 'paused' ? state.currentRun : null;
  if (state.currentPause || state.runStateValue === 'paused' || !$('capacityAlert').classList.contains('hidden')) {
    hideCapacityAlert();
    state.currentPause = null;
    state.capacityReserve = null;
    state.capacityReady = false;
    state.currentRun = null;
    state.currentResumable = null;
    closeStream();
    $('resumePanel').classList.add('hidden');
    document.title = 'Tovo';
    setRunState('idle', 'Ready for approval');
  }
  if (putAside) offerPausedJob(putAside);
  state.currentForecast = forecast;
  hideBusyProject();
  if (forecast.cwd) {
    // A workspace Tovo made for this objective is not the user's project: the next objective
    // starts without one again, as the page says.
    const managed = Boolean(answer.context && answer.context.managed);
    if (!managed) setChosenFolder(forecast.cwd);
    state.lastRunWorkspace = forecast.cwd;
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

export async function refreshForecastCapacity() {
  const forecast = state.currentForecast;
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

export function hideBusyProject() {
  const box = $('busyProject');
  box.classList.add('hidden');
  box.replaceChildren();
}

function watchRunning(id) {
  hideBusyProject();
  if (id !== state.currentRun || !state.liveEventStream) {
    startLiveSession();
    connectRun(id);
  }
  $('livePanel').scrollIntoView({ block: 'start' });
}

export async function approve() {
  const forecast = state.currentForecast;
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
