"""The wiring slots of src/ and who fills them, read from the text.

A slot is declared `Slot<T> NAME{"FOLDER/name", stand_in}` (or with
parentheses), at namespace scope, as a class's member, or as a function's
static (then the function is how others reach it). It is filled where some
function calls `NAME.fill(...)`, `ACCESSOR().fill(...)`, or a function of
the owning folder whose body does so (`hooks::set_links(...)`); the owning
folder's own fill functions are the slot's handles, not fills.

The filler is what the fill's argument names: each qualified name in it
(`team_sign::sign`, `queen::answer_card`, `app::AppState`) is looked up
among the names the folders define, and the highest such folder other than
the owner is the filler (the owner itself when it names only the owner's
code). An argument that names no folder's code at all is the filling file's
own code, so its folder fills it.
"""
import os
import re
from collections import defaultdict

import namespaces

NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DECLARATION = re.compile(r"\bSlot\s*<")
AFTER_TYPE = re.compile(r'\s*([A-Za-z_]\w*)\s*[({]\s*"([^"\n]*)"')
QUALIFIED = re.compile(r"(?<![\w:])((?:[A-Za-z_]\w*::)+)([A-Za-z_]\w*)")
UNQUALIFIED = re.compile(r"(?<![\w:.>])([A-Za-z_]\w*)\b(?!\s*::)")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept"}
WIRING = ("app/wiring.cpp", "app/agent_links.cpp")


def blank(text, strings):
    """The text with comments (and, when `strings`, the insides of string and
    character literals) turned to spaces; lengths and newlines are kept, so a
    position means the same in both."""
    def spaces(m):
        whole = m.group(0)
        if whole.startswith(("//", "/*")) or strings:
            inner = re.sub(r"[^\n]", " ", whole)
            if not whole.startswith(("//", "/*")):
                inner = whole[0] + inner[1:-1] + whole[-1]
            return inner
        return whole
    return NOISE.sub(spaces, text)


def closing(s, i, pairs="<>"):
    """The index after the bracket that closes the one at `i` (`->` is no
    closing angle)."""
    open_, close = pairs
    depth = 0
    while i < len(s):
        c = s[i]
        if c == open_:
            depth += 1
        elif c == close and not (open_ == "<" and i > 0 and s[i - 1] == "-"):
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(s)


def blocks(s):
    """Every brace block of the structure text: (open, close, head), head the
    text between the previous `;`, `{` or `}` and the opening brace."""
    out, stack, last = [], [], 0
    for i, c in enumerate(s):
        if c == "{":
            stack.append((i, s[last:i]))
            last = i + 1
        elif c == "}":
            if stack:
                start, head = stack.pop()
                out.append((start, i, head))
            last = i + 1
        elif c == ";":
            last = i + 1
    return out


def enclosing(spans, pos):
    """What the position sits in, outermost first past namespaces: ("function",
    name), ("class", name) or None at namespace scope."""
    for start, end, head in sorted(spans):
        if not (start < pos < end):
            continue
        h = " ".join(head.split())
        if re.match(r"(?:inline\s+)?namespace\b", h) or re.match(r'extern\s+"', h):
            continue
        m = re.match(r"(?:template\s*<.*>\s*)?(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", h)
        if m:
            return ("class", m.group(1))
        while re.search(r"<[^<>]*>", h):
            h = re.sub(r"<[^<>]*>", "", h)  # template arguments hold parentheses of their own
        paren = h.find("(")
        names = namespaces.IDENT.findall(h[:paren]) if paren >= 0 else []
        names = [n for n in names if n not in NOT_FUNCTIONS]
        return ("function", names[-1]) if names else None
    return None


class Source:
    """One file read three ways: as written, without comments, and without
    comments or literals (for the braces), with its blocks found on demand."""

    def __init__(self, rel, text):
        self.rel, self.text, self.folder = rel, text, rel.split("/")[0]
        self.code = blank(text, strings=False)
        # Preprocessor lines hold no braces of the code's own.
        self.shape = re.sub(r"(?m)^[ \t]*#.*$", lambda m: " " * len(m.group(0)), blank(text, strings=True))
        self._spans = None

    def spans(self):
        if self._spans is None:
            self._spans = blocks(self.shape)
        return self._spans

    def line(self, pos):
        return self.text.count("\n", 0, pos) + 1

    def where(self, pos):
        return enclosing(self.spans(), pos)

    def namespace(self, pos):
        """The namespace the position sits in, written as namespaces.declarations
        writes it (`corvex::queen`, `corvex::app::(anonymous)`)."""
        names = []
        for start, end, head in sorted(self.spans()):
            if start < pos < end:
                m = re.fullmatch(r"\s*(?:inline\s+)?namespace\s*([\w:]*)\s*", head)
                if m:
                    names += m.group(1).split("::") if m.group(1) else ["(anonymous)"]
        return "::".join(names)

    def helpers(self):
        """The functions of the file's unnamed namespaces, name to body."""
        if getattr(self, "_helpers", None) is None:
            self._helpers = defaultdict(str)
            for start, end, head in self.spans():
                if not self.namespace(start).endswith("(anonymous)") or self.where(start) is not None:
                    continue
                scope = enclosing([(start - 1, end + 1, head)], start)
                if scope and scope[0] == "function":
                    self._helpers[scope[1]] += " " + self.code[start + 1:end]
        return self._helpers

    def read_through(self, text):
        """The text with each of the file's own helpers it calls replaced by
        the helper's body: a helper of the filling file is its own code just
        as a lambda written in place is, and what it calls is what runs."""
        helpers, seen, queue, parts = self.helpers(), set(), [text], [text]
        while queue:
            for m in UNQUALIFIED.finditer(queue.pop()):
                name = m.group(1)
                if name in helpers and name not in seen:
                    seen.add(name)
                    parts.append(helpers[name])
                    queue.append(helpers[name])
        whole = " ".join(parts)
        if seen:
            whole = re.sub(r"(?<![\w:.>])(?:" + "|".join(map(re.escape, sorted(seen))) + r")\b", " ", whole)
        return whole

    def argument(self, paren):
        """The text inside the parenthesis that opens at `paren`."""
        return self.code[paren + 1:closing(self.shape, paren, "()") - 1]


class Slot:
    def __init__(self, name, source, line, var, scope, space=""):
        self.name, self.file, self.line, self.var = name, source.rel, line, var
        self.folder = source.folder
        self.accessor = scope[1] if scope and scope[0] == "function" else None
        self.member = bool(scope and scope[0] == "class")
        # The namespace others name it by (`agents` for `corvex::agents::(anonymous)`).
        self.space = "::".join(p for p in space.split("::") if p and p != "corvex" and p != "(anonymous)")
        self.fills = []  # (file, line, argument, filler)
        self.fillers = set()
        self.setters = set()  # the owning folder's functions that fill it


def hand_written(pairs):
    """Slots written by hand, before this type: one for each (folder, setter)
    given, found through the calls of the setter as a slot's are."""
    out = []
    for folder, setter in pairs:
        slot = Slot(f"{folder}/{setter}", Source(f"{folder}/(by hand)", ""), 0, None, None)
        slot.setters.add(setter)
        out.append(slot)
    return out


def declared(sources):
    """Every slot declaration of the sources."""
    out = []
    for source in sources:
        if "Slot" not in source.code:
            continue
        for m in DECLARATION.finditer(source.code):
            end = closing(source.shape, m.end() - 1)
            after = AFTER_TYPE.match(source.code, end)
            if after:
                out.append(Slot(after.group(2), source, source.line(m.start()), after.group(1), source.where(m.start()),
                                source.namespace(m.start())))
    return out


def resolver(declarations, rank):
    """A function from an argument's text to the folders whose names it uses."""
    # A name belongs to the folders that define it, else to those that
    # declare it as a function: a class's forward declaration is no owner.
    by_name, declared_by, by_space = defaultdict(set), defaultdict(set), defaultdict(set)
    for file, decls in declarations.items():
        folder = file.split("/")[0]
        for ns, kind, name, _ in decls:
            if kind == "define":
                by_name[(ns, name)].add(folder)
                by_space[ns].add(folder)
            elif kind == "function":
                declared_by[(ns, name)].add(folder)

    def owners(spaces, name):
        # The innermost enclosing namespace that has the name, as C++ looks.
        for ns in spaces:
            found = by_name.get((ns, name)) or declared_by.get((ns, name))
            if found:
                return found
        return set()

    def folders(text, here="corvex"):
        """The folders of the names `text` uses, read from inside the
        namespace `here` (`corvex::queen`)."""
        scopes = here.split("::")
        spaces = ["::".join(scopes[:i]) for i in range(len(scopes), 0, -1)]
        # An unnamed namespace's names are seen from the namespace around it.
        spaces = [x for ns in spaces for x in (ns, ns + "::(anonymous)")]
        out = set()
        for m in QUALIFIED.finditer(text):
            parts = [p for p in m.group(1).split("::") if p]
            if not parts or parts[0] == "std":
                continue
            found = owners(["::".join(filter(None, [ns] + parts)) for ns in spaces + [""]], m.group(2))
            if not found:
                top = parts[1] if parts[0] == "corvex" and len(parts) > 1 else parts[0]
                found = {top} if top in rank else by_space.get("::".join(["corvex"] + parts), set())
            out |= {f for f in found if f in rank}
        # An unqualified name is the code of the namespace the fill sits in.
        for m in UNQUALIFIED.finditer(text):
            out |= {f for f in owners(spaces, m.group(1)) if f in rank}
        return out
    return folders


def find_fills(slots, sources, declarations, rank):
    """Fills each slot's `fills` (where and with what) and `fillers` (the
    folder of the highest code each fill names)."""
    names_of = resolver(declarations, rank)
    by_folder = defaultdict(list)
    for source in sources:
        by_folder[source.folder].append(source)
    for slot in slots:
        handle = slot.accessor + r"\s*\(\s*\)" if slot.accessor else slot.var
        # A member is reached through its object; anything else by its
        # namespace's name, or unqualified from within that namespace.
        lead = r"\b" if slot.member else r"(?<![\w:.>])((?:corvex::)?" + re.escape(slot.space) + r"::)?"
        direct = re.compile(lead + "(?:" + handle + r")\s*\.\s*fill\s*\(" if slot.var else r"(?!)")
        # The owning folder's functions that fill it for others to call.
        setters = slot.setters
        for source in by_folder[slot.folder]:
            for m in direct.finditer(source.code):
                scope = source.where(m.start())
                if scope and scope[0] == "function" and scope[1] != slot.accessor:
                    setters.add(scope[1])
        spaces = {ns.split("::", 1)[1] for file, decls in declarations.items() if file.split("/")[0] == slot.folder
                  for ns, _, name, _ in decls if name in setters and "::" in ns}
        calls = None
        if setters:
            qualified = "|".join(re.escape(s) + "::" for s in sorted(spaces, key=len, reverse=True)) or "(?!)"
            calls = re.compile(r"(?<![\w:.>])((?:corvex::)?(?:" + qualified + r"))?(" + "|".join(sorted(setters)) + r")\s*\(")
        def reaches(source, m, spaces):
            # Unqualified, a name means the slot's own only from within its namespace.
            return (slot.member or (m.lastindex and m.group(1)) or source.folder == slot.folder
                    or any((source.namespace(m.start()) + "::").startswith(f"corvex::{ns}::") for ns in spaces))

        for source in sources:
            # Plain substring looks first: the patterns' look-behinds make a
            # full scan of every file for every slot the checker's main cost.
            hits = []
            if "fill" in source.code:
                hits += [(m.end() - 1, m.start()) for m in direct.finditer(source.code) if reaches(source, m, [slot.space])]
            if calls and any(s in source.code for s in setters):
                hits += [(m.end() - 1, m.start()) for m in calls.finditer(source.code) if reaches(source, m, spaces)]
            for paren, start in sorted(hits):
                scope = source.where(start)
                if not scope or scope[0] != "function":
                    continue  # a declaration, not a call
                if source.folder == slot.folder and scope[1] in setters:
                    continue  # the setter's own body
                argument = source.argument(paren)
                named = names_of(source.read_through(argument), source.namespace(start))
                others = named - {slot.folder}
                # Naming only the owner's own code, the fill runs nothing above it.
                filler = max(others, key=rank.get) if others else slot.folder if named else source.folder
                slot.fills.append((source.rel, source.line(start), argument, filler))
                slot.fillers.add(filler)


def read(src, folders):
    """The sources of the given folders under src/."""
    out = []
    for folder in sorted(folders):
        for dirpath, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                out.append(Source(os.path.relpath(path, src).replace(os.sep, "/"), text))
    return out
