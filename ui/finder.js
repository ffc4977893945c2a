// The project finder dialog: roots, folder listings and the project search.

import { api, errorText, query } from './api.js';
import { $, el, openDialog, withBusy } from './dom.js';
import { text, toNumber } from './format.js';
import { pickFolder } from './objective.js';
import { state } from './state.js';

// The label is clipped at its start so the end of a long path stays visible; the marks keep
// its slashes in reading order inside the right-to-left box.
function setBrowsePath(label) {
  const path = $('browsePath');
  path.textContent = `\u200e${label}\u200e`;
  path.title = label;
}

function finderMessage(message) {
  $('finderResults').replaceChildren(el('p', { className: 'empty' }, message));
}

function finderFailure(error) {
  $('finderResults').replaceChildren(el('div', { className: 'finder-error', role: 'alert' },
    el('strong', null, 'Local project browser unavailable.'),
    el('span', null, errorText(error)),
    el('span', null, 'Check that the Tovo terminal process is still running.')));
}

function useButton(path) {
  return el('button', {
    type: 'button',
    className: 'btn ghost small',
    'aria-label': `Use ${path}`,
    onclick: (event) => withBusy(event.currentTarget, null, () => pickFolder(path)),
  }, 'Use');
}

function folderRow(entry, isSearch) {
  const detail = isSearch ? text(entry.path) : (toNumber(entry.projectScore) > 0 ? 'Looks like a project' : 'Folder');
  return el('div', { className: isSearch ? 'folder-row search-result' : 'folder-row' },
    el('button', { type: 'button', className: 'folder-open', onclick: () => browseFolder(entry.path) },
      el('span', { className: 'folder-icon', 'aria-hidden': 'true' }, '⌁'),
      el('span', { className: 'folder-text' }, el('strong', null, text(entry.name)), el('span', null, detail))),
    useButton(entry.path));
}

export function openFinder() {
  openDialog($('projectFinder'), $('projectSearch'));
  loadRoots();
}

export function closeFinder() {
  const finder = $('projectFinder');
  if (finder.open) finder.close();
}

async function loadRoots() {
  const ticket = state.finderTicket;
  try {
    const answer = await api('/api/folders/roots');
    const roots = Array.isArray(answer.roots) ? answer.roots : [];
    $('finderRoots').replaceChildren(...roots.map((root) => el('button', {
      type: 'button',
      className: 'root-chip',
      title: text(root.path),
      onclick: () => browseFolder(root.path),
    }, text(root.name))));
    if (!state.currentBrowsePath && roots.length && ticket === state.finderTicket) await browseFolder(roots[0].path);
  } catch (error) {
    if (ticket === state.finderTicket) finderFailure(error);
  }
}

export async function browseFolder(path) {
  const ticket = ++state.finderTicket;
  try {
    const listing = await api(`/api/folders/list${query({ path })}`);
    if (ticket !== state.finderTicket) return;
    state.currentBrowsePath = listing.path || path;
    setBrowsePath(state.currentBrowsePath);
    $('useBrowseFolder').disabled = false;
    const up = $('browseUp');
    up.disabled = !listing.parent;
    up.dataset.parent = listing.parent || '';
    const folders = Array.isArray(listing.folders) ? listing.folders : [];
    if (!folders.length) finderMessage('No subfolders here. You can use this folder.');
    else $('finderResults').replaceChildren(...folders.map((entry) => folderRow(entry, false)));
  } catch (error) {
    if (ticket === state.finderTicket) finderFailure(error);
  }
}

export async function searchProjects() {
  const q = $('projectSearch').value;
  const ticket = ++state.finderTicket;
  // Search results show no one folder: "Use this folder" would act on the folder browsed
  // before, out of sight, so it waits until a folder is browsed again.
  state.currentBrowsePath = null;
  $('useBrowseFolder').disabled = true;
  await withBusy($('searchProjects'), null, async () => {
    finderMessage('Searching local folders…');
    try {
      const answer = await api(`/api/folders/search${query({ q })}`);
      if (ticket !== state.finderTicket) return;
      setBrowsePath(q.trim() ? `Search: ${q}` : 'Project folders');
      const results = Array.isArray(answer.results) ? answer.results : [];
      if (!results.length) finderMessage('No matching project folders found.');
      else $('finderResults').replaceChildren(...results.map((entry) => folderRow(entry, true)));
    } catch (error) {
      if (ticket === state.finderTicket) finderFailure(error);
    }
  });
}
