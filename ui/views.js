// The theme and the switch between the page's views.

import { $ } from './dom.js';
import { loadHistory } from './history.js';
import { loadModels } from './models.js';
import { openSettings } from './settings.js';

const THEME_KEY = 'tovo-theme';

const VIEW_TITLES = {
  run: 'Where are we going?',
  history: 'Job history',
  models: 'Model catalogue',
  settings: 'Settings',
};

export function applyStoredTheme() {
  let theme = null;
  try {
    theme = localStorage.getItem(THEME_KEY);
  } catch {
    theme = null;
  }
  if (theme === 'dark' || theme === 'light') document.documentElement.dataset.theme = theme;
}

export function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  document.documentElement.dataset.theme = next;
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch {
    // The theme still applies for this page.
  }
}

export function showView(name) {
  for (const button of document.querySelectorAll('.nav')) {
    const active = button.dataset.view === name;
    button.classList.toggle('active', active);
    if (active) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const view of document.querySelectorAll('.view')) view.classList.toggle('active', view.id === `${name}View`);
  $('pageTitle').textContent = VIEW_TITLES[name] || VIEW_TITLES.run;
  if (name === 'history') loadHistory();
  else if (name === 'models') loadModels();
  else if (name === 'settings') openSettings();
}

export function objectiveViewShowing() {
  return $('runView').classList.contains('active');
}
