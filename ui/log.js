// The execution log. Lines are shown a frame at a time: a burst of thousands of lines costs one
// layout per frame, not one per line. The document keeps the newest LOG_SHOWN_MAX lines; older
// ones move to a bounded store the reader can bring back. The view follows the end only while
// the reader is at the end.

import { $ } from './dom.js';
import { plural, text } from './format.js';
import { readProgressLine } from './live.js';
import { state } from './state.js';

const LOG_SHOWN_MAX = 1000;
const LOG_KEPT_MAX = 20000;
const LOG_EARLIER_STEP = 500;
const LOG_FOLLOW_SLACK_PX = 24;
const LOG_HIDDEN_FLUSH_MS = 250;

// The execution log's lines waiting for the next frame, the lines taken out of the document, and
// whether the view follows the end.
const liveLog = { pending: [], earlier: [], following: true, frame: 0, timer: 0 };

export function clearLog() {
  $('terminal').textContent = '';
  state.logFresh = true;
  liveLog.pending = [];
  liveLog.earlier = [];
  liveLog.following = true;
  renderEarlierLines();
  $('stageStrip').replaceChildren();
}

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
  if (state.logFresh) {
    terminal.textContent = '';
    state.logFresh = false;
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

export function showEarlierLines() {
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

export function followLog() {
  liveLog.following = logAtEnd($('terminal'));
}

export function appendLog(line, stream) {
  const textLine = `${stream === 'stderr' ? '! ' : ''}${text(line)}\n`;
  liveLog.pending.push(textLine);
  // A tab that gets neither frames nor timers for a long while (a throttled background tab) shows
  // its queue at once when it grows too long: the document's older lines then move to the store
  // before these, so "Show earlier lines" brings them back in order.
  if (liveLog.pending.length > LOG_KEPT_MAX) flushLog();
  else scheduleLogFlush();
  state.lastActivityAt = Date.now();
  readProgressLine(text(line));
}
