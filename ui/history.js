// The history view: the project's past jobs and how their spend compared with the forecast.

import { api, errorText, query } from './api.js';
import { $, el, emptyNote, svgNode } from './dom.js';
import { consumedText, forecastAccuracyText, formatCredits, formatLocal, isNumber, text } from './format.js';
import { chosenFolder } from './objective.js';
import { state } from './state.js';

export async function loadHistory() {
  const list = $('historyList');
  const folder = chosenFolder() || state.lastRunWorkspace;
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
