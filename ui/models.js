// The model catalogue view.

import { api, errorText } from './api.js';
import { $, el, emptyNote, withBusy } from './dom.js';
import { formatLocal, text } from './format.js';

export async function loadModels() {
  const list = $('modelList');
  try {
    const answer = await api('/api/models');
    $('catalogMeta').textContent = `${text(answer.source)} catalogue · ${answer.version || 'unknown'} · updated ${formatLocal(answer.updatedAt) || 'unknown'}`;
    const providers = Array.isArray(answer.providers) ? answer.providers : [];
    list.replaceChildren(...providers.map((provider) => {
      const models = provider.models || {};
      return el('article', { className: 'model-card' },
        el('div', { className: 'model-top' },
          el('strong', null, text(provider.label || provider.id)),
          el('span', { className: provider.status === 'experimental' ? 'provider-badge experimental' : 'provider-badge' }, text(provider.status))),
        el('div', { className: 'model-meta' }, provider.effortControl === false
          ? 'Model routing only; no independent effort control'
          : 'Independent reasoning effort supported'),
        el('div', { className: 'model-grid' }, ['cheap', 'routine', 'strong', 'max'].map((tier) => {
          const spec = models[tier] || {};
          return el('div', { className: 'tier' },
            el('span', null, tier),
            el('strong', null, text(spec.model) || '—'),
            el('span', { className: 'model-meta' }, text(spec.status)));
        })));
    }));
    if (!providers.length) list.replaceChildren(emptyNote('No providers in the catalogue.'));
  } catch (error) {
    list.replaceChildren(emptyNote(errorText(error)));
  }
}

export async function refreshModels() {
  await withBusy($('refreshModels'), 'Checking…', async () => {
    try {
      await api('/api/catalog/refresh', { method: 'POST', body: {} });
    } catch {
      // A failed refresh leaves the catalogue as it was; the reload below shows it.
    }
    await loadModels();
  });
}
