#!/usr/bin/env python3
"""The engine's libraries include in layers: no source file includes a header of a library above its own.

Usage: check-include-layers.py SOURCE_DIR [ARCHITECTURE_DOC]   (default SOURCE_DIR/docs/architecture.md;
           runs --selftest first)
       check-include-layers.py --selftest

The order is the ```layers block of the architecture notes: one library a line, bottom first, its
name and then either its folder or the file patterns it is made of, e.g.
    norvale_utils       source/lib/utils
    norvale_formats_nv3 source/lib/formats/nv3/Norvale.BSON.* source/lib/formats/nv3/Norvale.JSON.*
A folder under source/lib stands for the .h/.cpp files directly in it: areas nest (physics/q3 is a
library of its own), so a sub-folder is never its parent's. A folder outside source/lib (the
platform) is one library with its whole tree, its headers included as "rtl/...", "fmx/...".
Every .h/.cpp under source/lib must be in exactly one library, so a new area has to be placed.
"""
import fnmatch
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIB_ROOT = "source/lib"


def read_layers(doc_text):
    """Returns [(line number, library, [paths])] from the ```layers block, or None without one."""
    lines = doc_text.splitlines()
    for start, line in enumerate(lines):
        if line.strip() == "```layers":
            break
    else:
        return None
    entries = []
    for number in range(start + 1, len(lines)):
        text = lines[number].strip()
        if text.startswith("```"):
            return entries
        if text and not text.startswith("#"):
            name, *paths = text.split()
            entries.append((number + 1, name, paths))
    return None  # not closed


def source_files(src, folder, recursive):
    top = os.path.join(src, folder)
    found = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        found += [os.path.relpath(os.path.join(root, f), src) for f in sorted(files) if f.endswith(SOURCE_SUFFIXES)]
        if not recursive:
            break
    return found


def check(src, doc_path):
    """Returns the list of problems; empty when the tree is layered."""
    doc_name = os.path.relpath(doc_path, src) if doc_path.startswith(src + os.sep) else doc_path
    try:
        with open(doc_path, encoding="utf-8") as f:
            entries = read_layers(f.read())
    except OSError as e:
        return [f"{doc_name}: cannot read it ({e.strerror})"]
    if not entries:
        return [f"{doc_name}: no ```layers block (the engine's libraries, one a line, bottom first)"]

    problems = []
    rank, owner, include_dirs = {}, {}, []
    for number, name, paths in entries:
        where = f"{doc_name}:{number}"
        if name in rank:
            problems.append(f"{where}: {name} is listed twice")
            continue
        rank[name] = len(rank)
        if not paths:
            problems.append(f"{where}: {name} names no folder or files")
        for path in paths:
            path = path.rstrip("/")
            if any(c in path for c in "*?["):
                folder, pattern = os.path.split(path)
                files = [f for f in source_files(src, folder, False)
                         if fnmatch.fnmatchcase(os.path.basename(f), pattern)]
            elif os.path.isdir(os.path.join(src, path)):
                folder = path
                files = source_files(src, folder, not (path + "/").startswith(LIB_ROOT + "/"))
            else:
                folder, files = None, []
            if not files:
                problems.append(f"{where}: {name}: {path} names no .h/.cpp file")
            if folder is not None and folder not in include_dirs:
                include_dirs.append(folder)
            for f in files:
                owner.setdefault(f, []).append(name)

    for f in source_files(src, LIB_ROOT, True):
        if f not in owner:
            problems.append(f"{f}: in no library of the {doc_name} layers list")
    for f, libs in sorted(owner.items()):
        if len(libs) > 1:
            problems.append(f"{f}: in more than one library of the {doc_name} layers list: {', '.join(libs)}")

    # The areas' headers are included by bare name, so each name may be used once.
    by_name = {}
    for f in owner:
        if f.startswith(LIB_ROOT + "/"):
            by_name.setdefault(os.path.basename(f), []).append(f)
    for name, files in sorted(by_name.items()):
        if len(files) > 1 and name.endswith(".h"):
            problems.append(f"header name {name} is used twice: {', '.join(sorted(files))}")

    def resolve(includer, written):
        # As the compiler does: the includer's own folder first, then the include folders.
        for folder in [os.path.dirname(includer)] + include_dirs:
            candidate = os.path.normpath(os.path.join(folder, written))
            if candidate in owner:
                return candidate
        files = by_name.get(written, [])
        return files[0] if len(files) == 1 else None

    for f in sorted(owner):
        if len(owner[f]) != 1:
            continue
        lib = owner[f][0]
        with open(os.path.join(src, f), encoding="utf-8", errors="replace") as text:
            for line in text:
                m = INCLUDE.match(line)
                header = m and resolve(f, m.group(1))
                if not header or len(owner[header]) != 1:
                    continue  # a system or generated header, or one reported above
                upper = owner[header][0]
                if rank[upper] > rank[lib]:
                    problems.append(f"{f} -> {m.group(1)} ({lib} includes {upper}, which is above it)")
    return problems


def selftest():
    """A made-up two-library tree: layered it passes; an upward include, a file in no library and a
    missing order each fail."""
    with tempfile.TemporaryDirectory(prefix="nv-include-layers-") as src:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as f:
                f.write(text)
        doc = os.path.join(src, "docs/architecture.md")
        write("docs/architecture.md", "# Notes\n\n```layers\nnv_base source/platform\nnv_low source/lib/low\n"
              "nv_high source/lib/high\n```\n")
        write("source/platform/rtl/Base.h", "#pragma once\n")
        write("source/lib/low/Low.h", '#include "rtl/Base.h"\n')
        write("source/lib/low/Low.cpp", '#include "Low.h"\n#include <vector>\n')
        write("source/lib/high/High.h", '#include "Low.h"\n')
        results = [("layered", check(src, doc), [])]
        write("source/lib/low/Low.cpp", '#include "Low.h"\n#include "High.h"\n')
        results.append(("upward include", check(src, doc),
                        ["source/lib/low/Low.cpp -> High.h (nv_low includes nv_high, which is above it)"]))
        write("source/lib/low/Low.cpp", '#include "Low.h"\n')
        write("source/lib/low/sub/New.h", "#pragma once\n")
        results.append(("file in no library", check(src, doc),
                        ["source/lib/low/sub/New.h: in no library of the docs/architecture.md layers list"]))
        os.remove(os.path.join(src, "source/lib/low/sub/New.h"))
        write("docs/architecture.md", "# Notes\n")
        results.append(("no layers block", check(src, doc),
                        ["docs/architecture.md: no ```layers block "
                         "(the engine's libraries, one a line, bottom first)"]))
    failed = [(what, got, want) for what, got, want in results if got != want]
    for what, got, want in failed:
        print(f"selftest FAILED ({what}): got {got}, expected {want}")
    if not failed:
        print("selftest: ok")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--selftest"]:
        return selftest()
    if len(argv) not in (2, 3):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    if selftest() != 0:
        return 1
    src = os.path.abspath(argv[1])
    doc = os.path.abspath(argv[2]) if len(argv) == 3 else os.path.join(src, "docs", "architecture.md")
    problems = check(src, doc)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): a library may include only its own headers and those of the "
              "libraries below it in the layers list.")
        return 1
    print("every source file includes only its own library's headers and those below it")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
