#!/usr/bin/env python3
"""The engine's libraries link in layers: no cycle between norvale_* targets.

Usage: check-link-cycles.py SOURCE_DIR BUILD_DIR    (runs --selftest first)
       check-link-cycles.py --dot GRAPH.dot     (check a graph CMake wrote with --graphviz)
       check-link-cycles.py --selftest

The target graph comes from `cmake --graphviz`. Run on BUILD_DIR itself, that would regenerate a
build tree someone may be building in, so the source is configured afresh in a temporary folder
with BUILD_DIR's cmake, generator, compilers and NV_* options (the test suites off: only the
libraries matter). Every link edge counts, PUBLIC, PRIVATE or INTERFACE: a static library
carries all of them onto its users' link line. Prints each cycle and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys
import tempfile
from collections import deque

NODE = re.compile(r'^\s*"([^"]+)"\s*\[\s*label\s*=\s*"([^"]*)"')
EDGE = re.compile(r'^\s*"([^"]+)"\s*->\s*"([^"]+)"')


def parse_dot(text):
    """Returns {target: set of targets it links} from a CMake graphviz file."""
    names, edges = {}, []
    for line in text.splitlines():
        m = EDGE.match(line)
        if m:
            edges.append(m.groups())
            continue
        m = NODE.match(line)
        if m:
            names[m.group(1)] = m.group(2)
    graph = {name: set() for name in names.values()}
    for a, b in edges:
        graph.setdefault(names.get(a, a), set()).add(names.get(b, b))
    return graph


def strongly_connected(graph):
    """Tarjan's components, iteratively (the graph is small, but recursion limits are not ours)."""
    index, low, on_stack, stack, comps, counter = {}, {}, set(), [], [], [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = counter[0]; counter[0] += 1
        stack.append(root); on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]; counter[0] += 1
                    stack.append(child); on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = set()
                while True:
                    member = stack.pop(); on_stack.discard(member); comp.add(member)
                    if member == node:
                        break
                comps.append(comp)
    return comps


def shortest_path(graph, start, goal, within):
    prev, queue = {start: None}, deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node); node = prev[node]
            return path[::-1]
        for child in sorted(graph.get(node, ())):
            if child in within and child not in prev:
                prev[child] = node; queue.append(child)
    return None


def find_cycles(graph, prefix="norvale_"):
    """One shortest cycle through every link edge that lies on a cycle touching a norvale_* target.

    Listing a cycle per edge (not every elementary cycle) names each edge that has to go, and
    stays short when several libraries all refer to each other."""
    cycles = set()
    for comp in strongly_connected(graph):
        if not any(n.startswith(prefix) for n in comp):
            continue
        for a in comp:
            for b in graph.get(a, ()):
                if b not in comp:
                    continue
                back = [a] if a == b else shortest_path(graph, b, a, comp)
                cycle = [a] + back[:-1] if a != b else [a]
                first = cycle.index(min(cycle))
                cycles.add(tuple(cycle[first:] + cycle[:first]))
    return sorted(cycles, key=lambda c: (len(c), c))


def report(graph):
    cycles = find_cycles(graph)
    for cycle in cycles:
        print("link cycle: " + " -> ".join(cycle + (cycle[0],)))
    if cycles:
        print(f"{len(cycles)} link cycle(s) between the engine's libraries: each library may link only "
              "the ones below it (docs/architecture.md).")
        return 1
    libs = sorted(n for n in graph if n.startswith("norvale_"))
    if not libs:
        print("no norvale_* target in the graph: nothing was checked")
        return 2
    print(f"no link cycle between the {len(libs)} norvale_* targets")
    return 0


def read_cache(build_dir):
    entries = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r"^([A-Za-z0-9_.-]+):([A-Z]+)=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = (m.group(2), m.group(3))
    return entries


def graph_of(source_dir, build_dir):
    cache = read_cache(build_dir)
    cmake = cache.get("CMAKE_COMMAND", ("", "cmake"))[1] or "cmake"
    args = []
    if "CMAKE_GENERATOR" in cache:
        args += ["-G", cache["CMAKE_GENERATOR"][1]]
    for key in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"):
        if key in cache and cache[key][1]:
            args.append(f"-D{key}={cache[key][1]}")
    for key, (kind, value) in sorted(cache.items()):
        if key.startswith("NV_") and kind in ("BOOL", "STRING") and key != "NV_BUILD_TESTS":
            args.append(f"-D{key}:{kind}={value}")
    args.append("-DNV_BUILD_TESTS=OFF")
    with tempfile.TemporaryDirectory(prefix="nv-link-graph-") as tmp:
        # One graph file, not one per target.
        with open(os.path.join(tmp, "CMakeGraphVizOptions.cmake"), "w") as f:
            f.write("set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
        dot = os.path.join(tmp, "g.dot")
        run = subprocess.run([cmake, "-S", source_dir, "-B", tmp, *args, f"--graphviz={dot}"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0 or not os.path.exists(dot):
            sys.stdout.write(run.stdout[-4000:])
            raise RuntimeError(f"configuring {source_dir} for its target graph failed")
        with open(dot, encoding="utf-8") as f:
            return parse_dot(f.read())


SELFTEST_DOT = """digraph "t" {
    "node0" [ label = "norvale_a", shape = octagon ];
    "node1" [ label = "norvale_b", shape = octagon ];
    "node2" [ label = "norvale_c", shape = pentagon ];
    "node3" [ label = "ZLIB::ZLIB", shape = septagon ];
    "node0" -> "node1"  // norvale_a -> norvale_b
    "node1" -> "node2" [ style = dotted ] // norvale_b -> norvale_c
    "node2" -> "node0" [ style = dashed ] // norvale_c -> norvale_a
    "node1" -> "node0"  // norvale_b -> norvale_a
    "node0" -> "node3"  // norvale_a -> ZLIB::ZLIB
}
"""


def selftest():
    graph = parse_dot(SELFTEST_DOT)
    got = find_cycles(graph)
    want = [("norvale_a", "norvale_b"), ("norvale_a", "norvale_b", "norvale_c")]
    ok = got == want
    # Without the back edges the same graph is layered.
    graph["norvale_c"].discard("norvale_a"); graph["norvale_b"].discard("norvale_a")
    ok = ok and find_cycles(graph) == []
    print("selftest: " + ("ok" if ok else f"FAILED: cycles found {got}, expected {want}"))
    return 0 if ok else 1


def main(argv):
    if argv[1:] == ["--selftest"]:
        return selftest()
    if len(argv) == 3 and argv[1] == "--dot":
        with open(argv[2], encoding="utf-8") as f:
            return report(parse_dot(f.read()))
    if len(argv) != 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    if selftest() != 0:
        return 1
    source_dir, build_dir = (os.path.abspath(a) for a in argv[1:])
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        print(f"{build_dir} is not a configured build tree (no CMakeCache.txt)", file=sys.stderr)
        return 2
    try:
        graph = graph_of(source_dir, build_dir)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 2
    return report(graph)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
