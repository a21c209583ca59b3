// The command palette's items of a project and its matching in node, imported from the page's
// module as it stands.
import assert from 'node:assert/strict';
import test from 'node:test';
import { paletteHaystack, paletteLastSegment, paletteMatchItems, paletteProjectItems } from '../../../ui/app/palette-match.js';

const item = (title, search, detail = '') => ({ kind: 'server', id: title, title, search, detail });

test('every query word must be in the searched text or the detail, in any case and order', () => {
  const items = [item('web', 'web-1 10.0.0.1 Прод root', 'root@10.0.0.1 · Прод'), item('db', 'db-1 10.0.0.2 Тест admin'), item('note', 'заметки о деплое')];
  const cases = [
    ['', ['web', 'db', 'note']],
    ['   ', ['web', 'db', 'note']],
    ['WEB', ['web']],
    ['прод web', ['web']],
    ['10.0.0', ['web', 'db']],
    ['тест прод', []],
    ['ДЕПЛОЕ', ['note']],
    ['root@10', ['web']], // found in the detail only
    [null, ['web', 'db', 'note']],
  ];
  for (const [query, titles] of cases) {
    assert.deepEqual(paletteMatchItems(items, query).map((i) => i.title), titles, String(query));
  }
});

test('matches keep the item order and stop at 60; kept haystacks are used as given', () => {
  const many = Array.from({ length: 100 }, (_, i) => item(`s${i}`, i % 2 ? 'odd' : 'even'));
  const odd = paletteMatchItems(many, 'odd');
  assert.equal(odd.length, 50);
  assert.deepEqual(odd.slice(0, 3).map((i) => i.title), ['s1', 's3', 's5']);
  assert.equal(paletteMatchItems(many, '').length, 60);
  const texts = many.map((i) => (i.title === 's7' ? 'special' : paletteHaystack(i)));
  assert.deepEqual(paletteMatchItems(many, 'special', texts).map((i) => i.title), ['s7']);
});

test('a project gives its item and one per node; foreign values become empty texts', () => {
  const out = [];
  const project = {
    id: 'p1',
    name: 'Сайт',
    description: 42,
    nodes: [
      { id: 'n1', kind: 'server', connectionId: 'c1', title: '', role: 'бэкенд', notes: 'nginx' },
      { id: 'n2', kind: 'note', title: 'План', notes: null },
      null,
      'text',
    ],
  };
  paletteProjectItems(project, new Map([['c1', 'web-1']]), out);
  assert.deepEqual(out, [
    { kind: 'project', id: 'p1', title: 'Сайт', detail: 'Проект · Карта серверов', search: 'Сайт ', symbol: 'network' },
    { kind: 'node', id: 'n1', projectId: 'p1', title: 'web-1', detail: 'Сайт · бэкенд', search: 'Сайт  бэкенд nginx web-1', symbol: 'server' },
    { kind: 'node', id: 'n2', projectId: 'p1', title: 'План', detail: 'Сайт · Заметки', search: 'Сайт План   ', symbol: 'file' },
  ]);
  assert.equal(paletteLastSegment('/etc/nginx/'), 'nginx');
  assert.equal(paletteLastSegment('/'), '');
});
