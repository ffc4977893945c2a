// Reading the executor's progress lines. The executor's own lines start at column 0, or with
// exactly two spaces for the verify and reverify lines; an agent's multi-line text is indented,
// so its continuation lines cannot pass for a route, an escalation or a completion.

// The stage chip a line of the log adds, or null: {label, kind} with kind '' for a route.
export function progressChip(line) {
  if (line.startsWith('Route →')) {
    const route = line.slice('Route → '.length).trimEnd();
    const cut = route.indexOf('  ');
    return { label: cut >= 0 ? route.slice(0, cut) : route, kind: '' };
  }
  if (line.startsWith('Think harder')) return { label: 'Reasoning ↑', kind: 'strong' };
  if (line.startsWith('Escalate model')) return { label: 'Model ↑', kind: 'strong' };
  if (line.startsWith('↻ Verification')) return { label: 'Repair', kind: 'repair' };
  if (line.startsWith('  Reverify route')) return { label: 'Reverify', kind: 'done' };
  if (line.startsWith('Complete ·')) return { label: 'Complete', kind: 'done' };
  return null;
}

// Where a line of the log says the job is, each member present only when the line tells it:
// `stage`, the current stage's text; `progress`, {index, total, label} for the progress bar (no
// index or total when the line does not count execution steps); `route`, {shown, name}.
export function progressStep(line) {
  const step = {};
  let match;
  if (line.startsWith('[Product ') || /^\[\d+\//.test(line)) {
    const rest = line.replace(/^\[[^\]]*\]\s*/, '');
    step.stage = rest;
    if ((match = /^\[Product (\d+)\/(\d+)\]/.exec(line))) {
      step.progress = { label: `Stage ${match[1]} of ${match[2]} · ${rest}` };
    } else if ((match = /^\[(\d+)\/(\d+)\]/.exec(line))) {
      step.progress = { index: Number(match[1]) - 1, total: Number(match[2]), label: rest };
    }
  } else if (line.startsWith('  ↳ Verify')) {
    step.stage = line.trim();
  }
  if ((match = /^Route → (.+?) · (\S+)(?:\s|$)/.exec(line))) step.route = { shown: `${match[1]} · ${match[2]}`, name: match[1] };
  if (line.startsWith('Scout →')) step.stage = 'Planning';
  return step;
}
