// The outcome feedback offered after a completed job when beta diagnostics are on.

import { api, errorText, runPath } from './api.js';
import { $ } from './dom.js';
import { state } from './state.js';

export function offerFeedback() {
  if (!state.betaDiagnostics || !state.betaDiagnostics.enabled || !state.currentRun) return;
  state.feedbackOutcome = null;
  for (const button of document.querySelectorAll('.feedback-outcome')) {
    button.classList.remove('selected');
    button.setAttribute('aria-pressed', 'false');
  }
  $('feedbackNote').value = '';
  $('feedbackStatus').textContent = 'Optional human outcome signal.';
  const send = $('sendFeedback');
  send.disabled = true;
  send.textContent = 'Share outcome →';
  $('feedbackPanel').classList.remove('hidden');
}

export function chooseOutcome(button) {
  state.feedbackOutcome = button.dataset.outcome;
  for (const other of document.querySelectorAll('.feedback-outcome')) {
    other.classList.toggle('selected', other === button);
    other.setAttribute('aria-pressed', other === button ? 'true' : 'false');
  }
  const send = $('sendFeedback');
  send.disabled = false;
  send.textContent = 'Share outcome →';
  $('feedbackStatus').textContent = `Selected: ${button.textContent}. Add an optional note or share now.`;
}

export async function sendFeedback() {
  const id = state.currentRun;
  if (!id || !state.feedbackOutcome) return;
  const send = $('sendFeedback');
  send.disabled = true;
  send.setAttribute('aria-busy', 'true');
  send.textContent = 'Sharing…';
  try {
    await api(runPath(id, '/feedback'), { method: 'POST', body: { outcome: state.feedbackOutcome, note: $('feedbackNote').value } });
    $('feedbackStatus').textContent = 'Thanks — outcome shared with Marrowgate.';
    send.textContent = 'Shared ✓';
  } catch (error) {
    const notShared = error.status === 502 && error.body && error.body.shared === false;
    $('feedbackStatus').textContent = notShared ? 'Couldn’t share this time.' : errorText(error);
    send.textContent = 'Try again';
    send.disabled = false;
  } finally {
    send.removeAttribute('aria-busy');
  }
}
