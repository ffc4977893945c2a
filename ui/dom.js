// Building and changing the page's elements. Everything given as a child becomes a text node,
// never markup, so texts from the server cannot inject HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

export const $ = (id) => document.getElementById(id);

// Builds an element; string children become text nodes.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'className') node.className = value;
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Replaces a node's children, leaving out absent ones.
export function fill(node, ...children) {
  node.replaceChildren(...children.flat().filter((child) => child !== null && child !== undefined && child !== false));
}

// Writes a text only when it changed, so a redraw keeps what the reader selected.
export function setTextIfChanged(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Builds an element of the charts, which live in the SVG namespace.
export function svgNode(tag, attributes, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  for (const child of children) node.append(child);
  return node;
}

// Disables a button and shows a busy label while `work` runs; the label returns afterwards
// unless `work` changed it.
export async function withBusy(button, busyLabel, work) {
  const label = button.textContent;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  if (busyLabel) button.textContent = busyLabel;
  try {
    return await work();
  } finally {
    button.removeAttribute('aria-busy');
    if (busyLabel && button.textContent === busyLabel) button.textContent = label;
    button.disabled = false;
  }
}

// The dialogs are modal <dialog>s: Tab stays inside, Escape closes, and focus goes back to the
// control that opened them.
const dialogOpeners = new Map();

export function openDialog(dialog, focus) {
  if (dialog.open) return;
  const opener = document.activeElement;
  dialogOpeners.set(dialog, opener && opener !== document.body ? opener : null);
  dialog.showModal();
  if (focus) focus.focus();
}

export function returnFocus(dialog) {
  const opener = dialogOpeners.get(dialog);
  dialogOpeners.delete(dialog);
  if (opener && opener.isConnected) opener.focus();
}

export async function writeClipboard(value) {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(value);
    return;
  }
  const area = el('textarea', { 'aria-hidden': 'true' });
  area.value = value;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('Clipboard unavailable');
}

export function emptyNote(message) {
  return el('p', { className: 'empty' }, message);
}
