// The command palette's items from a project and its matching: every query word in an item's
// searched text and detail, in item order, the first 60. No DOM.

const paletteShown = 60;

export function paletteText(value) {
  return typeof value === 'string' ? value : '';
}

export function paletteObjects(list) {
  return Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
}

export function paletteLastSegment(path) {
  return path.split('/').filter(Boolean).pop() || '';
}

// The project item, then one item per node of the project.
export function paletteProjectItems(project, connectionNames, out) {
  const name = paletteText(project.name);
  const description = paletteText(project.description);
  out.push({
    kind: 'project',
    id: paletteText(project.id),
    title: name,
    detail: 'Проект · ' + (description || 'Карта серверов'),
    search: name + ' ' + description,
    symbol: 'network',
  });
  for (const node of paletteObjects(project.nodes)) {
    const connectionName = connectionNames.get(node.connectionId) || '';
    const title = paletteText(node.title);
    const role = paletteText(node.role);
    out.push({
      kind: 'node',
      id: paletteText(node.id),
      projectId: paletteText(project.id),
      title: title || connectionName || 'Заметка',
      detail: name + ' · ' + (role || 'Заметки'),
      search: [name, title, role, paletteText(node.notes), connectionName].join(' '),
      symbol: node.kind === 'server' ? 'server' : 'file',
    });
  }
}

export function paletteHaystack(item) {
  return (paletteText(item.search) + ' ' + paletteText(item.detail)).toLowerCase();
}

function paletteWords(query) {
  return String(query === null || query === undefined ? '' : query).trim().toLowerCase().split(/\s+/).filter(Boolean);
}

// The items holding every word of the query, in item order, at most 60. `texts` are the items'
// haystacks when the caller keeps them.
export function paletteMatchItems(items, query, texts) {
  const words = paletteWords(query);
  const out = [];
  for (let i = 0; i < items.length && out.length < paletteShown; i += 1) {
    const text = texts ? texts[i] : paletteHaystack(items[i]);
    let all = true;
    for (const w of words) {
      if (!text.includes(w)) {
        all = false;
        break;
      }
    }
    if (all) out.push(items[i]);
  }
  return out;
}
