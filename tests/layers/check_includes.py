#!/usr/bin/env python3
"""Holds src/ to the layers of src/layers.txt.

- Every `#include "folder/..."` under src/ must name the including folder
  itself, a folder of a lower layer, or a folder listed before it in its own
  layer; any other must stand, by file, in the table's exceptions
  (`except agents/neighbours.cpp -> attach: why`).
- A `never` rule no exception overrides: `never ground -> command ...` refuses
  every include from the left layers (or folders, written `name/`) of any
  right one.
- The `never` rules hold slots too: a slot whose owner a rule holds down,
  filled from a folder the rule refuses it, fails whatever the table lists.
- A wiring slot (`Slot<T> g_name{"folder/name", ...}`, see slots.py) whose
  filler, the folder of the code its fill in app/ hands it, is not below the
  owning folder runs up: it must be listed (`slot hooks/links -> orchestrator:
  filled in app/wiring.cpp — why it stays`), and the filler and the file are
  checked against the fill. Every slot is filled, and only by app/'s wiring.
- The folders' graph of includes (every include counted, listed ones too) and
  slots (an arrow from each slot's owner to its filler) has no loop through
  more folders than the table's `cycle` figure.
- A header defines names only in its folder's namespace or one no folder is
  named for (its module's own): a name it puts in another folder's namespace
  must be listed (`define app_state/app_state.hpp -> app AppState: why`).
- A header may forward-declare the classes of its own and lower folders; a
  forward declaration of a higher folder's class or of a function another
  folder defines must be listed (`declare command/call.hpp -> app::AppState: why`).

A listed entry that no longer occurs fails, the number of entries of each list
is capped (`cap except N`), and a figure higher than what the tree has fails
too: the lists and the figures only go down as the code is turned around.
Prints each fault as `file:line: message` and exits 1 when there is one.
"""
import argparse
import os
import re
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import namespaces  # noqa: E402
import slots  # noqa: E402

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
SOURCES = (".cpp", ".hpp", ".h")
HEADERS = (".hpp", ".h")
LISTS = ("except", "define", "declare")


class Table:
    def __init__(self):
        self.rank, self.layer_of, self.layers = {}, {}, {}
        self.entries = {kind: {} for kind in LISTS}  # key -> where
        self.slots = {}  # "folder/name" -> (filler, file, where)
        self.caps = {}  # kind -> (figure, where)
        self.cycle = None  # (figure, where)
        self.never = []  # (left folders, right folders, line, where)
        self.faults = []

    def folders(self, names, where):
        out = set()
        for name in names:
            if name.endswith("/") and name[:-1] in self.rank:
                out.add(name[:-1])
            elif name in self.layers:
                out |= set(self.layers[name])
            else:
                self.faults.append(f"{where}: {name} is neither a layer nor a folder (`name/`) of the table")
        return out


def read_table(path):
    table = Table()
    never = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{number}"
        if m := re.fullmatch(r"layer\s+([a-z_]+)\s*:\s*(.*)", line):
            table.layers[m.group(1)] = m.group(2).split()
            for folder in m.group(2).split():
                if folder in table.rank:
                    table.faults.append(f"{where}: {folder} stands in the table twice")
                table.rank[folder] = len(table.rank)
                table.layer_of[folder] = m.group(1)
        elif m := re.fullmatch(r"except\s+([a-z_]+/[\w./]+)\s*->\s*([a-z_]+)\s*:\s*(.+)", line):
            table.entries["except"][(m.group(1), m.group(2))] = where
        elif m := re.fullmatch(r"define\s+([a-z_]+/[\w./]+)\s*->\s*([a-z_]+)\s+([\w:\s]+?)\s*:\s+(.+)", line):
            for name in m.group(3).split():
                table.entries["define"][(m.group(1), m.group(2), name)] = where
        elif m := re.fullmatch(r"declare\s+([a-z_]+/[\w./]+)\s*->\s*([\w:]+)\s*:\s*(.+)", line):
            table.entries["declare"][(m.group(1), m.group(2))] = where
        elif m := re.fullmatch(r"slot\s+([a-z_]+/[a-z0-9_]+)\s*->\s*([a-z_]+)\s*:\s*filled in\s+([a-z_]+/[\w./]+)\s+(?:—|--)\s+\S.*", line):
            if m.group(1) in table.slots:
                table.faults.append(f"{where}: the slot {m.group(1)} stands in the table twice")
            table.slots[m.group(1)] = (m.group(2), m.group(3), where)
        elif m := re.fullmatch(r"cap\s+(except|define|declare|slot)\s+(\d+)", line):
            table.caps[m.group(1)] = (int(m.group(2)), where)
        elif m := re.fullmatch(r"cycle\s+(\d+)", line):
            table.cycle = (int(m.group(1)), where)
        elif m := re.fullmatch(r"never\s+([a-z_/\s]+?)\s*->\s*([a-z_/\s]+)", line):
            never.append((m.group(1).split(), m.group(2).split(), where))
        else:
            table.faults.append(f"{where}: neither a layer, an exception, a rule nor a figure: {line}")
    # The never rules may name layers, so they are read once every layer is known.
    for left, right, where in never:
        table.never.append((table.folders(left, where), table.folders(right, where), " ".join(left), " ".join(right), where))
    for kind in LISTS + ("slot",):
        if kind not in table.caps:
            table.faults.append(f"{path}: the table gives no `cap {kind}` figure")
    if table.cycle is None:
        table.faults.append(f"{path}: the table gives no `cycle` figure")
    return table


def cycles(edges, nodes):
    """The strongly connected components of more than one folder, largest
    first, each sorted (Tarjan's, without recursion)."""
    index, low, on, stack, out, counter = {}, {}, set(), [], [], 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(edges[w]))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                component = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    component.append(w)
                    if w == v:
                        break
                if len(component) > 1:
                    out.append(sorted(component))
    return sorted(out, key=lambda c: (-len(c), c))


def scan(src, folders):
    """(includes, declarations): includes as (folder, file, line, target),
    declarations per file as namespaces.declarations gives them."""
    includes, declarations = [], {}
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for number, line in enumerate(text.split("\n"), 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) != folder and m.group(1) in folders:
                        includes.append((folder, rel, number, m.group(1)))
                declarations[rel] = namespaces.declarations(text)
    return includes, declarations


def check(src, table_path, report=None, figures=None, extra=(), setters=()):
    """The faults of the tree under `src` against the table; `report`, when
    given, is a list that gets the loops found, largest first; `figures`, a
    dict that gets what the tree's slots and loops measure; `extra`, arrows
    (folder, folder) counted in the loops besides the includes and slots;
    `setters`, (folder, function) pairs of slots written by hand, whose
    fills give arrows the way a slot's do."""
    table = read_table(table_path)
    faults = list(table.faults)
    rank = table.rank
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        if folder not in rank:
            faults.append(f"{table_path}: the folder {folder}/ has no layer")
    includes, declarations = scan(src, set(folders))
    seen = {kind: set() for kind in LISTS}
    here = lambda file, line: f"src/{file}:{line}"  # noqa: E731

    edges = defaultdict(set)
    for folder, file, line, target in includes:
        edges[folder].add(target)
        if folder not in rank or target not in rank:
            continue
        broken = [r for r in table.never if folder in r[0] and target in r[1]]
        if broken:
            _, _, left, right, where = broken[0]
            if (file, target) in table.entries["except"]:
                seen["except"].add((file, target))  # the fault says it; the entry is not stale
            faults.append(f"{here(file, line)}: {folder}/ includes {target}/, which the rule `never {left} -> {right}` "
                          f"({where}) refuses whatever the exceptions say")
            continue
        if rank[target] < rank[folder]:
            continue
        if (file, target) in table.entries["except"]:
            seen["except"].add((file, target))
            continue
        how = "a higher layer" if table.layer_of[target] != table.layer_of[folder] else "a later folder of its layer"
        faults.append(f"{here(file, line)}: {folder}/ includes {target}/, {how} ({table.layer_of[target]}), "
                      f"and the table lists no exception for this file")

    sources = slots.read(src, folders)
    found_slots = slots.declared(sources)
    slots.find_fills(found_slots, sources, declarations, rank)
    arrows = check_slots(table, found_slots, faults, here)
    by_hand = slots.hand_written(setters)
    slots.find_fills(by_hand, sources, declarations, rank)
    extra = list(extra) + [(s.folder, f) for s in by_hand for f in sorted(s.fillers) if f != s.folder]
    if figures is not None:
        figures["by_hand"] = [(s.name, sorted(s.fillers), sorted({f"{f}:{l}" for f, l, _, _ in s.fills})) for s in by_hand]
    loop_edges = defaultdict(set)
    for folder, targets in edges.items():
        loop_edges[folder] |= targets
    for owner, filler in list(arrows) + list(extra):
        loop_edges[owner].add(filler)

    found = cycles(loop_edges, folders)
    if report is not None:
        report.extend(found)
    if figures is not None:
        measure(figures, found_slots, arrows, extra, edges, loop_edges, folders, sources, rank)
    largest = len(found[0]) if found else 0
    if table.cycle is not None:
        figure, where = table.cycle
        members = ", ".join(found[0]) if found else "none"
        if largest > figure:
            faults.append(f"{where}: the largest loop of includes and slots runs through {largest} folders, more than the "
                          f"{figure} the table allows: {members}")
        elif largest < figure:
            faults.append(f"{where}: the largest loop of includes and slots runs through {largest} folders now ({members}); "
                          f"lower the figure from {figure} to {largest}")

    # Who defines what: (namespace, name) -> folders, from every source file.
    defined = defaultdict(set)
    for file, decls in declarations.items():
        for ns, kind, name, _ in decls:
            if kind == "define":
                defined[(ns, name)].add(file.split("/")[0])
    for file, decls in sorted(declarations.items()):
        if not file.endswith(HEADERS):
            continue
        folder = file.split("/")[0]
        for ns, kind, name, line in decls:
            parts = ns.split("::")
            if parts[0] != "corvex":
                continue
            qualified = "::".join(parts[1:] + [name])
            definers = defined.get((ns, name), set())
            if kind == "class" or (kind == "function" and definers and folder not in definers):
                if kind == "class" and (not definers or folder in definers
                                        or min(rank.get(d, 0) for d in definers) <= rank.get(folder, 0)):
                    continue  # a class of its own or of a lower folder
                if (file, qualified) in table.entries["declare"]:
                    seen["declare"].add((file, qualified))
                    continue
                what = "class" if kind == "class" else "function"
                faults.append(f"{here(file, line)}: {folder}/ forward-declares {qualified}, a {what} of "
                              f"{'/, '.join(sorted(definers))}/, and the table lists no such declaration")
                continue
            if len(parts) < 2 or parts[1] == folder or parts[1] not in rank:
                continue  # its folder's namespace, or a module's own
            named = "::".join(parts[2:] + [name])
            key = (file, parts[1], named)
            if key in table.entries["define"]:
                seen["define"].add(key)
                continue
            faults.append(f"{here(file, line)}: {folder}/ defines {qualified} in {parts[1]}/'s namespace, "
                          f"and the table lists no such name for this header")

    describe = {
        "except": lambda k: f"the exception {k[0]} -> {k[1]}",
        "define": lambda k: f"the name {k[1]}::{k[2]} of {k[0]}",
        "declare": lambda k: f"the declaration {k[1]} of {k[0]}",
    }
    for kind in LISTS:
        for key, where in sorted(table.entries[kind].items(), key=lambda e: e[1]):
            if key not in seen[kind]:
                faults.append(f"{where}: {describe[kind](key)} no longer occurs; remove it")
        if kind in table.caps:
            figure, where = table.caps[kind]
            count = len({k[:2] for k in table.entries[kind]})
            if count > figure:
                faults.append(f"{where}: the table lists {count} `{kind}` entries, more than its cap of {figure}")
            elif count < figure:
                faults.append(f"{where}: the table lists {count} `{kind}` entries now; lower the cap from {figure} to {count}")
    return faults


def check_slots(table, found, faults, here):
    """The faults of the tree's slots against the table's `slot` lines; gives
    the arrows (owner, filler) the slots add to the loops."""
    rank = table.rank
    arrows = set()
    names = defaultdict(list)
    for slot in found:
        names[slot.name].append(slot)
        at = here(slot.file, slot.line)
        owner = slot.name.split("/", 1)[0] if re.fullmatch(r"[a-z_]+/[a-z0-9_]+", slot.name) else None
        if owner != slot.folder:
            faults.append(f'{at}: the slot "{slot.name}" sits in {slot.folder}/, so its name is "{slot.folder}/" and a '
                          f"snake_case name")
        if not slot.fills:
            faults.append(f"{at}: the slot {slot.name} is filled nowhere; {slots.WIRING[0]} fills every slot")
            continue
        for file, line, _, _ in slot.fills:
            if file not in slots.WIRING:
                faults.append(f"{here(file, line)}: fills the slot {slot.name} outside app/'s wiring "
                              f"({', '.join(slots.WIRING)})")
        arrows |= {(slot.folder, filler) for filler in slot.fillers if filler != slot.folder}
    for name, same in names.items():
        if len(same) > 1:
            faults.append(f"{here(same[1].file, same[1].line)}: the slot {name} is declared again "
                          f"(first at {here(same[0].file, same[0].line)})")

    for slot in found:
        if slot.folder not in rank or not slot.fills:
            continue
        filler = max(slot.fillers, key=lambda f: rank.get(f, -1))
        up = rank.get(filler, -1) > rank[slot.folder]
        fill = next(here(f, l) for f, l, _, by in slot.fills if by == filler)
        listed = table.slots.get(slot.name)
        # A slot's arrow is a call as surely as an include: the rules hold it too.
        broken = [(by, r) for by in sorted(slot.fillers, key=lambda f: -rank.get(f, -1)) if by != slot.folder
                  for r in table.never if slot.folder in r[0] and by in r[1]]
        if broken:
            by, (_, _, left, right, rule_where) = broken[0]
            at = next(here(f, l) for f, l, _, b in slot.fills if b == by)
            faults.append(f"{here(slot.file, slot.line)}: the slot {slot.name} is filled from {by}/ ({at}), which the "
                          f"rule `never {left} -> {right}` ({rule_where}) refuses whatever the table says")
            continue
        if listed is None:
            if up:
                faults.append(f"{here(slot.file, slot.line)}: the slot {slot.name} is filled from {filler}/ ({fill}), "
                              f"which is not below {slot.folder}/, and the table lists no `slot {slot.name} -> {filler}` line")
            continue
        listed_filler, listed_file, where = listed
        if not up:
            below = "its own folder" if filler == slot.folder else f"below {slot.folder}/"
            faults.append(f"{where}: the slot {slot.name} is filled from {filler}/ ({fill}), {below}: "
                          f"it runs down, so it needs no line; remove it")
        elif listed_filler != filler:
            faults.append(f"{where}: the slot {slot.name} is filled from {filler}/ ({fill}), not from {listed_filler}/")
        files = sorted({f for f, _, _, _ in slot.fills})
        if listed_file not in files:
            faults.append(f"{where}: the slot {slot.name} is filled in {', '.join(files)}, not in {listed_file}")
    declared = {slot.name for slot in found}
    for name, (_, _, where) in sorted(table.slots.items(), key=lambda e: e[1][2]):
        if name not in declared:
            faults.append(f"{where}: the slot {name} no longer exists; remove it")
    if "slot" in table.caps:
        figure, where = table.caps["slot"]
        count = len(table.slots)
        if count > figure:
            faults.append(f"{where}: the table lists {count} `slot` entries, more than its cap of {figure}")
        elif count < figure:
            faults.append(f"{where}: the table lists {count} `slot` entries now; lower the cap from {figure} to {count}")
    return arrows


def largest_loop(edges, folders):
    found = cycles(edges, folders)
    return found[0] if found else []


def measure(figures, found_slots, arrows, extra, includes, edges, folders, sources, rank):
    """What the closing note counts: the loops, the slots by kind, the fills
    by file, and for each slot arrow of the largest loop what the loop would
    be without it."""
    loop = largest_loop(edges, folders)
    figures["loop"] = loop
    figures["include_loop"] = largest_loop(includes, folders)
    inside = sorted((a, b) for a, b in set(arrows) | set(extra) if a in loop and b in loop)
    figures["loop_slots"] = inside
    def without(graph, a, b):
        trimmed = defaultdict(set, {k: set(v) for k, v in graph.items()})
        if b not in includes[a]:
            trimmed[a].discard(b)
        return trimmed

    figures["without"] = sorted((len(largest_loop(without(edges, a, b), folders)), a, b) for a, b in inside)
    # Arrows taken away one by one, each time the one that leaves the
    # smallest loop: the slots that close it, most first.
    greedy, graph, left = [], edges, list(inside)
    while left and largest_loop(graph, folders):
        size, a, b = min((len(largest_loop(without(graph, a, b), folders)), a, b) for a, b in left)
        graph = without(graph, a, b)
        left.remove((a, b))
        greedy.append((size, a, b))
    figures["greedy"] = greedy
    kinds = []
    for slot in sorted(found_slots, key=lambda x: x.name):
        filler = max(slot.fillers, key=lambda f: rank.get(f, -1)) if slot.fillers else None
        up = filler is not None and rank.get(filler, -1) > rank.get(slot.folder, -1)
        where = ", ".join(sorted({f"{f}:{l}" for f, l, _, _ in slot.fills})) or "nowhere"
        kind = "up" if up else "unfilled" if filler is None else "own" if filler == slot.folder else "down"
        kinds.append((slot.name, kind, filler, where))
    figures["slots"] = kinds
    fills = {}
    for source in sources:
        if source.folder != "app":
            continue
        count = len(re.findall(r"\.\s*fill\s*\(", source.code))
        setters = len(re.findall(r"(?<![\w.>])(?:\w+::)*set_\w+\s*\(", source.code))
        if count or setters:
            fills[source.rel] = (count, setters)
    figures["fills"] = fills


def print_figures(figures):
    loop = figures["loop"]
    print(f"loop of includes and slots: {len(loop)} folders: {', '.join(loop) or 'none'}")
    print(f"loop of includes alone: {len(figures['include_loop'])} folders: {', '.join(figures['include_loop']) or 'none'}")
    for a, b in figures["loop_slots"]:
        print(f"  slot arrow in the loop: {a} -> {b}")
    for size, a, b in figures["without"]:
        print(f"  without {a} -> {b} alone the loop is {size} folders")
    for size, a, b in figures["greedy"]:
        print(f"  taking away {a} -> {b} next leaves a loop of {size} folders")
    for name, fillers, where in figures.get("by_hand", []):
        print(f"by hand {name}: filled from {', '.join(f + '/' for f in fillers) or '-'} in {', '.join(where) or 'nowhere'}")
    kinds = defaultdict(int)
    for name, kind, filler, where in figures["slots"]:
        kinds[kind] += 1
        print(f"slot {name}: {kind}, filled from {filler or '-'}/ in {where}")
    print(f"slots: {len(figures['slots'])} ({', '.join(f'{n} {k}' for k, n in sorted(kinds.items())) or 'none'})")
    sites = defaultdict(int)
    for _, _, _, where in figures["slots"]:
        for site in where.split(", "):
            if site != "nowhere":
                sites[site.rsplit(":", 1)[0]] += 1
    for _, _, where in figures.get("by_hand", []):
        for site in where:
            sites[site.rsplit(":", 1)[0]] += 1
    for file, count in sorted(sites.items()):
        print(f"slot fills in src/{file}: {count}")
    print(f"slot fills: {sum(sites.values())} in {len(sites)} files")
    for file, (count, setters) in sorted(figures["fills"].items()):
        print(f"fills in src/{file}: {count} `.fill(`, {setters} `set_*(` calls")
    print(f"fills in app/: {sum(c for c, _ in figures['fills'].values())} `.fill(`, "
          f"{sum(s for _, s in figures['fills'].values())} `set_*(` calls in {len(figures['fills'])} files")


def read_setters(path):
    """(folder, setter) pairs, `folder setter` a line, `#` starting a comment."""
    out = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            words = raw.split("#", 1)[0].split()
            if words:
                out.append((words[0], words[1]))
    return out


def read_arrows(path):
    """Arrows `owner -> filler`, one a line, `#` starting a comment."""
    out = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line:
                a, b = (x.strip() for x in line.split("->"))
                out.append((a, b))
    return out


def main():
    parser = argparse.ArgumentParser(description="Holds src/ to the layers of src/layers.txt.")
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--figures", action="store_true", help="print the loops, the slots by kind and the fills by file")
    parser.add_argument("--arrows", help="a file of further arrows `owner -> filler` to count in the loops")
    parser.add_argument("--setters", help="a file of slots written by hand, `folder setter` a line (`hooks set_links`): "
                                          "each call of the setter gives an arrow as a slot's fill does")
    args = parser.parse_args()
    src = os.path.join(args.root, "src")
    found, figures = [], {}
    extra = read_arrows(args.arrows) if args.arrows else ()
    setters = read_setters(args.setters) if args.setters else ()
    faults = check(src, os.path.join(src, "layers.txt"), found, figures, extra, setters)
    for component in found:
        print(f"loop of includes and slots of {len(component)} folders: {', '.join(component)}")
    if args.figures:
        print_figures(figures)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
