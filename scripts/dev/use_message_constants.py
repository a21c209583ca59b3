#!/usr/bin/env python3
"""Replaces the runtime's literal copies of its shared messages by their constants.

Run from the repository root: every string literal in runtime/src/*.cpp and *.hpp whose text is
exactly the text of a constant of runtime/base/runtime_messages.hpp (a run of adjacent literals
counts as the one string it makes) becomes that constant, and a file that now names a constant
includes the header. Comments, character literals and raw strings are left alone. Prints each
change as file:line and a count per constant; with --check changes nothing and exits 1 when
something would change.
"""

import argparse
import pathlib
import re
import sys

HEADER = pathlib.Path("runtime/base/runtime_messages.hpp")
SOURCES = pathlib.Path("runtime/src")
INCLUDE = '#include "base/runtime_messages.hpp"'

CONSTANT = re.compile(r"inline constexpr char (kMsg\w+)\[\]\s*=\s*((?:\"(?:[^\"\\\n]|\\.)*\"\s*)+);")
ARRAY = re.compile(r"(\s*(?:static\s+)?)(?:(?:inline|constexpr|const|static)\s+)*char\s+(\w+)\s*\[\s*\]\s*=\s*$")
LITERAL = re.compile(r"\"((?:[^\"\\\n]|\\.)*)\"")


def constants():
    """The header's constants: their text as written between the quotes, to name."""
    text = HEADER.read_text(encoding="utf-8")
    out = {}
    for name, literals in CONSTANT.findall(text):
        value = "".join(LITERAL.findall(literals))
        if value in out:
            sys.exit(f"{HEADER}: {name} repeats the text of {out[value]}")
        out[value] = name
    if not out:
        sys.exit(f"{HEADER}: no constants found")
    return out


def literal_runs(src):
    """The runs of adjacent ordinary string literals outside comments: (start, end, text)."""
    runs = []
    i, n = 0, len(src)
    run = None  # [start, end, text]
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            i = src.find("\n", i)
            i = n if i < 0 else i
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "'" and i > 0 and src[i - 1].isalnum() and re.search(r"\b\d[\w']*$", src[max(0, i - 40):i]):
            i += 1  # a digit separator: 1'000
            continue
        if c == '"' or c == "'":
            prefix = re.search(r"(\w*)$", src[max(0, i - 3):i]).group(1)
            if c == '"' and prefix.endswith("R"):
                # A raw string: R"delim( ... )delim"; never replaced, and it ends any run.
                m = re.match(r'"([^(\s]*)\(', src[i:])
                close = ")" + (m.group(1) if m else "") + '"'
                j = src.find(close, i)
                i = n if j < 0 else j + len(close)
                run = None
                continue
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            if c == "'":
                i = j + 1
                run = None
                continue
            if prefix and not prefix.endswith(("u8", "u", "U", "L")):
                prefix = ""
            text = src[i + 1:j]
            if prefix:  # a wide or prefixed literal is not a char array of the same type
                run = None
            elif run is not None and src[run[1]:i].strip() == "":
                run[1] = j + 1
                run[2] += text
            else:
                run = [i, j + 1, text]
                runs.append(run)
            i = j + 1
            continue
        if not c.isspace():
            run = None
        i += 1
    return [tuple(r) for r in runs]


def rejoin(src, width):
    """A constant left alone on its line after an opening parenthesis goes back up when it fits."""
    lines = src.split("\n")
    out = []
    for line in lines:
        stripped = line.lstrip()
        if (out and out[-1].endswith("(") and re.match(r"(kv::)?kMsg\w+\W", stripped)
                and len(out[-1]) + len(stripped) <= width):
            out[-1] += stripped
        else:
            out.append(line)
    return "\n".join(out)


def with_include(src):
    if INCLUDE in src:
        return src
    lines = src.split("\n")
    base = [k for k, line in enumerate(lines) if line.startswith('#include "base/')]
    if base:
        at = next((k for k in base if lines[k] > INCLUDE), base[-1] + 1)
        lines.insert(at, INCLUDE)
    else:
        includes = [k for k, line in enumerate(lines) if line.startswith("#include")]
        if includes:  # after the file's own header, as a block of its own
            lines[includes[0] + 1:includes[0] + 1] = ["", INCLUDE]
        else:
            pragma = next((k for k, line in enumerate(lines) if line.startswith("#pragma once")), -1)
            lines[pragma + 1:pragma + 1] = ["", INCLUDE]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="change nothing; exit 1 when a literal is left")
    args = parser.parse_args()
    if not HEADER.is_file() or not SOURCES.is_dir():
        sys.exit("run from the repository root")
    names = constants()
    counts = {}
    changed = 0
    for path in sorted(list(SOURCES.glob("*.cpp")) + list(SOURCES.glob("*.hpp"))):
        src = path.read_text(encoding="utf-8")
        edits = [(s, e, names[t]) for s, e, t in literal_runs(src) if t in names]
        if not edits:
            continue
        qualify = "namespace kv" not in src
        for s, e, name in edits:
            print(f"{path}:{src.count(chr(10), 0, s) + 1}: {name}")
            counts[name] = counts.get(name, 0) + 1
        for s, e, name in reversed(edits):
            constant = ("kv::" if qualify else "") + name
            # A char array initialised by the text cannot be initialised by another array: it
            # becomes a reference to the constant, used as before.
            head = src.rfind("\n", 0, s) + 1
            decl = ARRAY.match(src[head:s])
            if decl:
                src = src[:head] + f"{decl.group(1)}constexpr const auto& {decl.group(2)} = {constant}" + src[e:]
            else:
                src = src[:s] + constant + src[e:]
        changed += len(edits)
        if not args.check:
            path.write_text(with_include(rejoin(src, 120)), encoding="utf-8")
    for name in sorted(counts):
        print(f"{counts[name]:3} {name}")
    unused = sorted(set(names.values()) - set(counts))
    print(f"{changed} literals replaced in {SOURCES}" + (" (check only)" if args.check else ""))
    if unused:
        print("constants with no literal left to replace: " + ", ".join(unused))
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
