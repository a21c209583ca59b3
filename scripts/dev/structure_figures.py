#!/usr/bin/env python3
"""Structure figures of the runtime, counted from the code of a checkout.

    scripts/dev/structure_figures.py [CHECKOUT]      (default: this checkout)

Prints: the Server's member functions and the files that define them, the files that include
server.hpp, the runtime/src files without a header of their own, method names written outside
the method table, runtime texts copied in the MCP server, the MCP server's choices by method
identity, the include loops between units (a unit is x.cpp with x.hpp, as a reader meets them)
of runtime/base, platform and src, the web UI's late-bound slots (calls upward that a module is
handed after loading), the rebuild cost of each family state header the Server holds (the
non-test translation units under runtime/ that include it, transitively), and the desktop
layers (core, src, shell) with every include from a lower layer to a higher one, the method
table's rows by what their handler reaches (one family's state, the states a Reach names, the
services only, or the whole Server), with the rows that get the Server and why, the handlers
that decode their parameters by hand, and the runtime/src files that include server.hpp though
they are neither a family's _rpc file nor one of the Server's own.
Also: the include loops between the desktop's units (core, src and shell, units as in runtime/),
the web UI's emits from outside a signal's owner (by the module-graph test's own scan, in node),
and the longest function of runtime/src/cloud_sync*.cpp (by its braces, the line of its name to
that of its closing brace).
The counts read the text of the code; a loop or copy they name is a place to look at. The script
exits non-zero when runtime/ or desktop/ has an include loop.
"""
import collections
import glob
import os
import re
import subprocess
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
runtime = os.path.join(root, 'runtime')


def read(path):
    try:
        with open(path, errors='replace') as f:
            return f.read()
    except OSError:
        return ''


def code_of(text):
    text = re.sub(r'^\s*#include[^\n]*', '', text, flags=re.M)
    text = re.sub(r'//[^\n]*', '', text)
    return re.sub(r'/\*.*?\*/', '', text, flags=re.S)


def src(pattern):
    return sorted(glob.glob(os.path.join(runtime, 'src', pattern)))


def server_members():
    header = code_of(read(os.path.join(runtime, 'src', 'server.hpp')))
    body = re.search(r'class Server\s*\{(.*?)\n\};', header, re.S).group(1)
    names = set()
    for decl in re.findall(r'[^;{}]*\([^;{}]*\)[^;{}]*(?:;|\{)', body):
        if '= delete' in decl or 'using ' in decl:
            continue
        m = re.search(r'(~?[A-Za-z_]\w*)\s*\([^()]*(\([^()]*\))?[^()]*\)\s*(const)?\s*(?:;|\{|=)', decl)
        if m and m.group(1) not in ('return',):
            names.add(m.group(1))
    return names


def loops_between(units, edges):
    """The include loops among units (Tarjan's strongly connected components of more than one)."""
    index, low, stack, on, loops, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                loops.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for u in units:
        if u not in index:
            visit(u)
    return loops


def unit_graph(base, files, include):
    """The units of files (paths relative to base; a unit is x.cpp with x.hpp) and the units each
    includes by the pattern `include`, whose group names a file relative to base."""
    unit = lambda f: f.rsplit('.', 1)[0]
    edges = collections.defaultdict(set)
    for f in files:
        for i in include.findall(read(os.path.join(base, f))):
            if unit(i) != unit(f):
                edges[unit(f)].add(unit(i))
    return sorted(set(unit(f) for f in files)), edges


def include_loops():
    include = re.compile(r'^\s*#include "((?:src|base|platform)/[^"]+)"', re.M)
    files = [d + '/' + f for d in ('src', 'base', 'platform') for f in os.listdir(os.path.join(runtime, d))
             if f.endswith(('.cpp', '.hpp'))]
    units, edges = unit_graph(runtime, files, include)
    return units, loops_between(units, edges), edges


def desktop_include_loops():
    """The include loops between the desktop's units (core, src, shell), as include_loops for runtime/."""
    include = re.compile(r'^\s*#include "desktop/((?:core|src|shell)/[^"]+)"', re.M)
    desktop = os.path.join(root, 'desktop')
    files = [os.path.relpath(f, desktop) for layer in ('core', 'src', 'shell')
             for f in glob.glob(os.path.join(desktop, layer, '**', '*.[ch]pp'), recursive=True)]
    units, edges = unit_graph(desktop, files, include)
    return units, loops_between(units, edges), edges


def print_loops(loops, edges):
    for loop in loops:
        print('  loop:', ' '.join(loop))
        for a in loop:
            for b in sorted(edges[a] & set(loop)):
                print('    ', a, '->', b)


def included_files(path, cache):
    """Every file that path includes, transitively, through `#include "..."` within the checkout."""
    if path in cache:
        return cache[path]
    cache[path] = set()
    found = set()
    for name in re.findall(r'^\s*#include "([^"]+)"', read(path), re.M):
        for base in (runtime, os.path.dirname(path), root):
            target = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(target):
                found.add(target)
                found |= included_files(target, cache)
                break
    cache[path] = found
    return found


def state_headers():
    """The headers under runtime/src that define the family states the Server holds."""
    header = code_of(read(os.path.join(runtime, 'src', 'server.hpp')))
    body = re.search(r'class Server\s*\{(.*?)\n\};', header, re.S).group(1)
    held = re.findall(r'^\s*(?:std::unique_ptr<)?([A-Z]\w*(?:State|Table))>?\s+\w+_?\s*(?:;|\{|=)', body, re.M)
    out = []
    for name in held:
        for f in src('*.hpp'):
            if re.search(r'\b(?:struct|class)\s+%s\s*(?:final\s*)?\{' % name, code_of(read(f))):
                out.append((name, f))
                break
    return out


def rebuild_cost():
    """Per family state header, the non-test .cpp files under runtime/ that include it transitively."""
    units = [f for f in glob.glob(os.path.join(runtime, '**', '*.cpp'), recursive=True)
             if not os.path.relpath(f, runtime).startswith('tests' + os.sep)]
    cache = {}
    closure = {u: included_files(u, cache) for u in units}
    print('rebuild cost per family state header (non-test .cpp under runtime/ including it):')
    for name, header in state_headers():
        target = os.path.normpath(header)
        count = sum(1 for u in units if target in closure[u])
        print('  %-26s %-18s %d' % (os.path.relpath(header, runtime), name, count))


def desktop_layers():
    """The desktop layers, lowest first, and every include from a lower layer to a higher one."""
    layers = ['core', 'src', 'shell']
    desktop = os.path.join(root, 'desktop')
    files = {layer: sorted(glob.glob(os.path.join(desktop, layer, '**', '*.[ch]pp'), recursive=True))
             for layer in layers}
    print('desktop layers (lowest first):', ', '.join('%s %d files' % (l, len(files[l])) for l in layers))
    upward = []
    for rank, layer in enumerate(layers):
        for f in files[layer]:
            for name in re.findall(r'^\s*#include "desktop/(\w+)/[^"]+"', read(f), re.M):
                if name in layers and layers.index(name) > rank:
                    upward.append((os.path.relpath(f, desktop), name))
    print('desktop includes from a lower layer to a higher one:', len(upward))
    for f, name in upward:
        print('  ', f, '->', name)
def mcp_identity_picks():
    """Places where the MCP server picks a tool's behaviour by the identity of its method's row: an
    address of a row of the method table, or a comparison with a row's address."""
    picks = 0
    for f in glob.glob(os.path.join(runtime, 'cmd', 'kestrelvane-mcp', '*.[ch]pp')):
        code = code_of(read(f))
        picks += len(re.findall(r'&method::k\w+', code)) + len(re.findall(r'[!=]=\s*&(?!method::)\w+', code))
    return picks


def webui_late_bound_slots(checkout):
    """The web UI modules' late-bound slots, as (file, what): exported provide…/set…Calls functions,
    exported functions that keep an argument in a top-level binding the module calls, and objects of
    another module extended here (Object.assign onto an import, a function set on one). The dispatch
    tables of handlers.js and the tests' hooks of test-hooks.js are filled from outside on purpose."""
    slots = []
    for path in sorted(glob.glob(os.path.join(checkout, 'desktop', 'ui', 'app', '*.js'))):
        name = os.path.basename(path)
        text = read(path)
        code = re.sub(r'/\*.*?\*/', '', re.sub(r'(?<![:\'"\w])//[^\n]*', '', text), flags=re.S)
        top = set(re.findall(r'^(?:export\s+)?(?:let|const|var)\s+(\w+)', code, re.M))
        for fn, params in re.findall(r'^export\s+(?:async\s+)?function\s+(\w+)\s*\(([^)]*)\)', code, re.M):
            if re.match(r'provide[A-Z]\w*$|set\w*Calls$', fn):
                slots.append((name, fn))
                continue
            for p in re.findall(r'^\s*(\w+)', params) + re.findall(r',\s*(\w+)', params):
                for slot in re.findall(r'Object\.assign\(\s*(\w+)\s*,\s*%s\b|(?<![\w.])(\w+)\s*=\s*%s\s*;' % (p, p), code):
                    slot = slot[0] or slot[1]
                    if slot in top and re.search(r'(?<![\w.])%s(?:\.\w+)?\s*\(' % slot, code):
                        slots.append((name, '%s keeps %s in %s' % (fn, p, slot)))
        for names, origin in re.findall(r'^import\s*\{([^}]*)\}\s*from\s*\'\./([^\']+)\'', text, re.M):
            if origin in ('handlers.js', 'test-hooks.js'):
                continue
            for local in (n.split(' as ')[-1].strip() for n in names.split(',') if n.strip()):
                if re.search(r'Object\.assign\(\s*%s\s*,|(?<![\w.])%s\.\w+\s*=\s*(?:async\s+)?(?:function\b|\([^()]*\)\s*=>)'
                             % (local, local), code):
                    slots.append((name, 'extends %s of %s' % (local, origin)))
    return slots


def method_rows():
    """The rows of the method table by the maker of their handler column: one family's state
    (familyRow), the states a Reach names (reachRow), the services only (serviceRow), or the whole
    Server (serverRow); each Server row with the comment above it, which names what it crosses."""
    makers = ('familyRow', 'reachRow', 'serviceRow', 'serverRow')
    rows = collections.defaultdict(list)
    row = re.compile(r'\{method::(k\w+),\s*(%s)\b' % '|'.join(makers))
    for f in src('*.cpp'):
        text = read(f)
        for m in row.finditer(text):
            if m.group(2) != 'serverRow':
                rows[m.group(2)].append(m.group(1))
                continue
            # The comment lines right above the row (or above the block of rows it stands in).
            lines = text[:m.start()].split('\n')[:-1]
            why = []
            while lines and (lines[-1].strip().startswith('//') or re.match(r'\s*\{method::k\w+,.*\},?\s*$', lines[-1])):
                line = lines.pop().strip()
                if line.startswith('//'):
                    why.insert(0, line[2:].strip())
                elif why:
                    break
            rows['serverRow'].append('%s(%s): %s' % (m.group(1), os.path.basename(f), ' '.join(why) or '(no comment)'))
    print('method rows reaching one family / a Reach of states / the services / the Server:',
          ' / '.join(str(len(rows[m])) for m in makers))
    for name in rows['serverRow']:
        print('  Server:', name)


def webui_outside_emits(checkout):
    """The web UI's emits from outside a signal's owner, by the module-graph test's own scan
    (desktop/tests/ui/signal_owners.mjs of this script's checkout, run in node): (emits from
    outside, signals handed out with their emit), or None without node."""
    scan = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'desktop', 'tests', 'ui',
                        'signal_owners.mjs')
    try:
        out = subprocess.run(['node', scan, os.path.join(checkout, 'desktop', 'ui', 'app')], capture_output=True,
                             text=True, timeout=120, check=True).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        return None
    return [l for l in out if ': emits ' in l], [l for l in out if ': exports ' in l]


def function_lengths(path):
    """The functions defined in a C++ file as (name, lines), a function counted by its braces from the
    line of its name to the line of its closing brace; namespace, extern and class blocks are looked
    into, a function's own body is not (its lambdas are part of it)."""
    text = re.sub(r'//[^\n]*', '', read(path))
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    text = re.sub(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', '""', text)
    found, head, opened = [], 0, None
    blocks = []  # per open brace: 'function', 'init' (a member's braces in an initialiser list) or 'block'
    for i, c in enumerate(text):
        if c == '{':
            header, kind = text[head:i], 'block'
            if opened is None and re.search(r'\)[^;{}()]*(?<!:):(?!:)[^;]*[\w>]\s*$', header):
                kind = 'init'
            elif (opened is None and '(' in header and header.count('(') == header.count(')')
                  and not re.search(r'\b(?:namespace|extern|struct|class|enum|union)\b[^(]*$', header)
                  and not re.search(r'=\s*$', header)):
                before = header[:header.index('(')]
                name = re.search(r'(operator\s*[^\s(]+|~?[A-Za-z_]\w*)\s*(?:<[^<>()]*>)?\s*$', before)
                if name:
                    kind = 'function'
                    opened = (name.group(1), text.count('\n', 0, head + name.start(1)))
            blocks.append(kind)
            if kind != 'init':
                head = i + 1
        elif c == '}':
            kind = blocks.pop() if blocks else 'block'
            if kind == 'function':
                found.append((opened[0], text.count('\n', 0, i) - opened[1] + 1))
                opened = None
            if kind != 'init':
                head = i + 1
        elif c == ';' and opened is None:
            head = i + 1
    return found


def longest_sync_function():
    """The longest function among runtime/src/cloud_sync*.cpp, as (name, lines, file)."""
    return max((fn + (os.path.basename(f),) for f in src('cloud_sync*.cpp') for fn in function_lengths(f)),
               key=lambda fn: fn[1], default=('none', 0, ''))


def loop_figures():
    """The figures of this round: the desktop's include loops, the web UI's emits from outside a
    signal's owner and the longest sync function. Returns the desktop's loops."""
    units, loops, edges = desktop_include_loops()
    print('desktop units:', len(units), 'desktop include loops:', len(loops))
    print_loops(loops, edges)
    emits = webui_outside_emits(root)
    if emits is None:
        print('emits from outside the owner: not counted (node did not run)')
    else:
        print('emits from outside the owner:', len(emits[0]), ' signals handed out with their emit:', len(emits[1]))
        for line in emits[0] + emits[1]:
            print('  ', line)
    print('longest sync function: %s %d lines (%s)' % longest_sync_function())
    return loops
def hand_decoding_handlers():
    """Handlers that decode their parameters by hand: a function of runtime/src that hands its
    call's raw parameters (`<call>.params`) to a decoder (`decode...(c.params` or
    `.decode(c.params)`), where the row could name the record in withParams instead."""
    found = []
    use = re.compile(r'(?:\bdecode\w*|\.decode)\(\s*\w+\.params\b')
    for f in src('*.cpp'):
        if os.path.basename(f) == 'rpc.cpp':
            continue
        found += [os.path.basename(f)] * len(use.findall(code_of(read(f))))
    counts = collections.Counter(found)
    print('handlers decoding parameters by hand:', len(found),
          ' '.join('%s %d' % (f, n) for f, n in sorted(counts.items())))


def server_includes_outside_rule():
    """The runtime/src files that include server.hpp but are neither a family's `_rpc` file nor
    one of the Server's own (the files that define its members)."""
    own = {os.path.basename(f) for f in src('*.cpp') if re.search(r'\bServer::~?\w+\s*\(', read(f))}
    outside = [os.path.basename(f) for f in src('*.[ch]pp')
               if '#include "src/server.hpp"' in read(f)
               and not re.search(r'_rpc\.[ch]pp$', f) and os.path.basename(f) not in own]
    print('files including server.hpp outside the rule:', len(outside), ' '.join(outside))


def main():
    print('Server member functions:', len(server_members()))
    defining = [os.path.basename(f) for f in src('*.cpp') if re.search(r'\bServer::~?\w+\s*\(', read(f))]
    print('files defining Server members:', len(defining), ' '.join(defining))
    every = [f for pattern in ('runtime/**/*.[ch]pp', 'bench/*.[ch]pp', 'fuzz/**/*.[ch]pp')
             for f in glob.glob(os.path.join(root, pattern), recursive=True)]
    including = [f for f in every if '#include "src/server.hpp"' in read(f)]
    print('files including server.hpp:', len(including), '(runtime/src:',
          len([f for f in including if os.sep + 'src' + os.sep in f and 'tests' not in f]), ')')
    alone = [os.path.basename(f) for f in src('*.cpp') if not os.path.exists(f[:-4] + '.hpp')]
    print('runtime/src .cpp files:', len(src('*.cpp')), 'without a header of their own:', len(alone), ' '.join(alone))
    table = read(os.path.join(runtime, 'base', 'methods.hpp')) + read(os.path.join(runtime, 'base', 'methods.cpp'))
    names = set(re.findall(r'"((?:session|operation|connection|key|metrics|network|health|preset|update|files|file|'
                           r'project|cloud)\.[a-zA-Z.]+)"', table))
    code = src('*.[ch]pp') + glob.glob(os.path.join(runtime, 'cmd', '**', '*.[ch]pp'), recursive=True)
    again = [n for n in sorted(names) if any('"%s"' % n in code_of(read(f)) for f in code)]
    print('method names:', len(names), 'written again outside the table:', len(again), ' '.join(again))
    text = re.compile(r'"([A-Z][a-z](?:[^"\\]|\\.){14,})"')
    runtime_texts = set()
    for f in src('*.[ch]pp'):
        runtime_texts |= set(text.findall(code_of(read(f))))
    mcp_texts = set()
    for f in glob.glob(os.path.join(runtime, 'cmd', 'kestrelvane-mcp', '*.[ch]pp')):
        mcp_texts |= set(text.findall(code_of(read(f))))
    print('runtime texts copied in the MCP server:', len(runtime_texts & mcp_texts))
    print('MCP server choices by method identity:', mcp_identity_picks())
    slots = webui_late_bound_slots(root)
    print('web UI late-bound slots:', len(slots), ' '.join(sorted(set(f for f, _ in slots))))
    units, loops, edges = include_loops()
    print('units:', len(units), 'include loops between units:', len(loops))
    print_loops(loops, edges)
    rebuild_cost()
    desktop_layers()
    desktop_loops = loop_figures()
    method_rows()
    hand_decoding_handlers()
    server_includes_outside_rule()
    if loops or desktop_loops:
        sys.exit('include loops: %d in runtime/, %d in desktop/' % (len(loops), len(desktop_loops)))


if __name__ == '__main__':
    main()
