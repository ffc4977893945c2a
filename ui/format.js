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

