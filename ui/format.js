// Pure helpers of the page: formatting of numbers, times and usage readings. No DOM here, so
// they run under node's test runner as they are.

export function text(value) {
  return value === null || value === undefined ? '' : String(value);
}

export function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function toNumber(value) {
  if (isNumber(value)) return value;
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return null;
}

export function formatCredits(value) {
  if (!isNumber(value)) return '—';
  const size = Math.abs(value);
  if (size >= 100) return value.toFixed(0);
  // A small spend is not nothing: 0.008 reads 0.008, not 0.0.
  if (size > 0 && size < 0.05) return String(Number(value.toPrecision(1)));
  return value.toFixed(1);
}

export function formatBalance(value) {
  if (value === null || value === undefined || value === '') return 'available';
  const number = toNumber(value);
  if (number === null) return text(value);
  const size = Math.abs(number);
  if (size >= 100) return number.toFixed(1);
  if (size >= 10) return number.toFixed(2);
  return number.toFixed(3);
}

export function formatReset(value) {
  const at = value ? Date.parse(value) : NaN;
  if (!Number.isFinite(at)) return 'reset time unavailable';
  const left = at - Date.now();
  if (left <= 0) return 'reset due now';
  const minutes = Math.ceil(left / 60000);
  if (minutes < 60) return `in ~${minutes} min`;
  if (minutes < 1440) return `in ~${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  return new Date(at).toLocaleString();
}

export function formatAge(ms) {
  if (ms < 1000) return 'now';
  const seconds = Math.floor(ms / 1000);
  if (seconds < 60) return `${seconds}s ago`;
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s ago`;
}

export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`;
}

export function formatLocal(value) {
  const at = value ? Date.parse(value) : NaN;
  return Number.isFinite(at) ? new Date(at).toLocaleString() : null;
}

export function plural(count, word) {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

export function remainingOf(window) {
  return window && isNumber(window.remainingPercent) ? window.remainingPercent : null;
}

export function usagePillText(usage) {
  const windows = Array.isArray(usage.windows) ? usage.windows : [];
  if (usage.error && !windows.length) return 'Usage unavailable';
  const plan = usage.planType && usage.planType !== 'unknown' ? `${String(usage.planType).toUpperCase()} · ` : '';
  const near = (window, minutes, slack) => isNumber(window.durationMinutes) && Math.abs(window.durationMinutes - minutes) <= slack;
  const percent = (window) => (remainingOf(window) === null ? '?' : `${Math.round(window.remainingPercent)}%`);
  const parts = [];
  const fiveHour = windows.find((window) => near(window, 300, 5));
  const week = windows.find((window) => near(window, 10080, 15));
  if (fiveHour) parts.push(`5h ${percent(fiveHour)}`);
  if (week) parts.push(`Week ${percent(week)}`);
  if (parts.length) return plan + parts.join(' · ');
  const remaining = remainingOf(usage.limitingWindow);
  if (remaining !== null) return `${plan}${Math.round(remaining)}% remaining`;
  // A failed read or one that says nothing of the windows is no promise of capacity.
  return usage.available === true && !usage.error ? `${plan}Capacity available` : 'Usage unavailable';
}


// ---- when a window runs out at the recent pace (the usage answer's `runOut`) ----

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "1 h 35 min", "42 min", "2 d 3 h", "under a minute": spans as the command line words them.
export function spanText(ms) {
  const minutes = Math.round(Math.max(ms, 0) / 60000);
  if (minutes < 1) return 'under a minute';
  if (minutes < 60) return `${minutes} min`;
  if (minutes < 48 * 60) return `${Math.floor(minutes / 60)} h${minutes % 60 ? ` ${minutes % 60} min` : ''}`;
  const hours = Math.floor(minutes / 60);
  return `${Math.floor(hours / 24)} d${hours % 24 ? ` ${hours % 24} h` : ''}`;
}

// "14:20" on the day of `nowMs`, else "Dec 18 14:20" (local time).
export function clockText(ms, nowMs) {
  const at = new Date(ms);
  const now = new Date(nowMs);
  const time = `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
  const sameDay = at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return sameDay ? time : `${MONTHS[at.getMonth()]} ${at.getDate()} ${time}`;
}

function runOutMs(projection) {
  const at = projection && projection.status === 'runs_out' && projection.runsOutAt ? Date.parse(projection.runsOutAt) : NaN;
  return Number.isFinite(at) ? at : null;
}

// The line beside a window's bar, worded as `usage` words it without the window's name (the bar
// shows it) and its reset (the bar shows that too); null when there is no projection.
export function runOutText(projection, nowMs) {
  if (!projection || typeof projection !== 'object') return null;
  if (projection.status === 'too_few_readings' || !isNumber(projection.paceMinutes)) return 'too few readings yet to project when it runs out';
  const pace = `at the pace of the last ${spanText(projection.paceMinutes * 60000)}, `;
  const at = runOutMs(projection);
  if (at === null) return `${pace}lasts until it resets`;
  return `${pace}runs out at ${clockText(at, nowMs)} (${at <= nowMs ? 'now' : `in ${spanText(at - nowMs)}`})`;
}

// The header chip's note of the window that runs out first, e.g. "5h runs out 14:20"; null
// when none runs out before it resets.
export function runOutPillText(runOut, nowMs) {
  const soonest = (Array.isArray(runOut) ? runOut : [])
    .filter((projection) => runOutMs(projection) !== null)
    .sort((a, b) => runOutMs(a) - runOutMs(b))[0];
  if (!soonest) return null;
  const near = (minutes, slack) => isNumber(soonest.durationMinutes) && Math.abs(soonest.durationMinutes - minutes) <= slack;
  const name = near(300, 5) ? '5h' : near(10080, 15) ? 'Week' : text(soonest.window).replace(/\s+/g, ' ').trim() || 'Usage';
  return `${name} runs out ${clockText(runOutMs(soonest), nowMs)}`;
}

// ---- the allowance a job used, and how well forecasts held ----

function formatPoints(value) {
  return isNumber(value) ? value.toFixed(1) : '—';
}

// "5-hour 70% → 66% (−4.0)" per window the reading before the turn names.
export function allowanceText(before, after) {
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

export function consumedText(consumed) {
  const parts = Object.entries(consumed || {}).filter(([, points]) => isNumber(points))
    .map(([label, points]) => `${label} ${formatPoints(points)}`);
  return parts.length ? `${parts.join(' · ')} percentage points` : '';
}

export function forecastAccuracyText(accuracy) {
  if (!accuracy || !isNumber(accuracy.runs) || accuracy.runs < 2) {
    return 'Forecast accuracy appears once two completed jobs can be compared with their forecasts.';
  }
  return `Forecast accuracy: ${accuracy.withinRange} of ${accuracy.runs} completed runs within the forecast range `
    + `(${accuracy.withinRangePercent}%) · median actual/expected ${accuracy.medianRatio.toFixed(2)}×`;
}
