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
