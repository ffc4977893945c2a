// Desktop notifications of a job's end while the tab is in the background.

import { AUTO_CONTINUE_REASONS } from './readings.js';
import { state } from './state.js';

const NOTIFY_ASKED_KEY = 'tovo-notifications-asked';

// Asked once, when the user starts a job: never on page load.
export function askNotificationPermission() {
  if (!('Notification' in window) || Notification.permission !== 'default') return;
  try {
    if (localStorage.getItem(NOTIFY_ASKED_KEY)) return;
    localStorage.setItem(NOTIFY_ASKED_KEY, '1');
  } catch {
    // Without storage the browser's own answer still keeps us from asking twice.
  }
  Notification.requestPermission().catch(() => {});
}

export function notifyRunState(event) {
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
    new Notification(title, { body, tag: `tovo-${state.currentRun || 'run'}` });
  } catch {
    // A browser that refuses to show it leaves the page as the record.
  }
}
