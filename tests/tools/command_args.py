#!/usr/bin/env python3
"""The arguments every front-end command reads, found in the sources.

    command_args.py SRC_DIR OUT_FILE

Follows each `registry.add("name", handler)` under SRC_DIR: the handler's
lambda (or the function it names) and every function it hands `call` to, and
collects the `call.arg<T>("key")`, `call.opt_arg<T>("key")` and
`call.arg_as_written<T>("key")` reads. A key or name that is a parameter of a
local lambda (`auto flag = [&](std::string_view key) {...}`) is taken from the
literals that lambda is called with. Writes OUT_FILE, C++ rows that
tests/tools/invoke.cpp compiles in (`invoke --args` prints them).

A handler that hands `call` to a function the script cannot find fails the
run, and so does a read that no handler reaches, unless the command is listed in UNFOLLOWED with the reason; a listed
command that is followed after all fails too, so the list only shrinks.
Without OUT_FILE the rows are printed as JSON, for a look by hand.
"""

import json
import os
import re
import sys

# Commands whose arguments the script cannot follow, each with why.
UNFOLLOWED: dict[str, str] = {}

READS = ("arg", "opt_arg", "arg_as_written")


def mask(text: str) -> str:
    """`text` with comments blanked and the inside of string and character
    literals replaced by "x", so that searches see code only; every offset
    stays where it was."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a: int, b: int, fill: str = " ") -> None:
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = fill

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2 : open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end
            blank(open_paren + 1, end, "x")
            i = end + len(delim) + 2
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j, "x")
            i = j + 1
        elif c == "'" and not in_number(text, i):
            # A character literal (U'x' too); in a number it separates digits.
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j, "x")
            i = j + 1
        else:
            i += 1
    return "".join(out)


def in_number(text: str, at: int) -> bool:
    k = at
    while k > 0 and (text[k - 1].isalnum() or text[k - 1] in "'."):
        k -= 1
    return k < at and text[k].isdigit()


def closing(m: str, at: int) -> int:
    """The offset of the bracket closing the one at `at` (of ( [ {)."""
    depth = 0
    for k in range(at, len(m)):
        c = m[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return k
    raise ValueError(f"unbalanced bracket at offset {at}")


def closing_angle(m: str, at: int) -> int:
    depth = 0
    for k in range(at, len(m)):
        if m[k] == "<":
            depth += 1
        elif m[k] == ">":
            depth -= 1
            if depth == 0:
                return k
    raise ValueError(f"unbalanced angle bracket at offset {at}")


def opening(m: str, at: int) -> int:
    """The offset of the innermost bracket left open before `at`, or -1."""
    depth = 0
    for k in range(at - 1, -1, -1):
        c = m[k]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                return k
            depth -= 1
    return -1


def split_args(m: str, start: int, end: int) -> list[tuple[int, int]]:
    """The spans of the top-level comma-separated arguments in m[start:end]."""
    spans, depth, begin = [], 0, start
    for k in range(start, end):
        c = m[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            spans.append((begin, k))
            begin = k + 1
    spans.append((begin, end))
    return [(a + len(m[a:b]) - len(m[a:b].lstrip()), b - (len(m[a:b]) - len(m[a:b].rstrip()))) for a, b in spans]


class Source:
    def __init__(self, path: str, text: str):
        self.path = path
        self.text = text
        self.m = mask(text)

    def literal(self, a: int, b: int) -> str | None:
        """The string literal spanning [a, b), or None when it is not one."""
        t = self.text[a:b]
        if len(t) >= 2 and t[0] == '"' and t[-1] == '"':
            return json.loads(t)
        return None

    def line(self, at: int) -> int:
        return self.text.count("\n", 0, at) + 1


def body_after(m: str, at: int) -> tuple[int, int] | None:
    """From the end of a parameter list at `at`, the span of the function's
    body: skips qualifiers and a trailing return type; None at a `;` (a
    declaration only)."""
    k = at
    while k < len(m):
        c = m[k]
        if c == "{":
            return k, closing(m, k)
        if c in ";=":
            return None
        if c == "(":
            k = closing(m, k)
        k += 1
    return None


CALL_PARAM = re.compile(r"Call\s*&\s*call\s*[,)]")


def index_functions(sources: list[Source]) -> dict[str, list[tuple[Source, int, int]]]:
    """Named functions that take `call`: their name (qualified and last part)
    to their bodies."""
    found: dict[str, list[tuple[Source, int, int]]] = {}
    for s in sources:
        for hit in CALL_PARAM.finditer(s.m):
            open_at = opening(s.m, hit.start())
            if open_at < 0 or s.m[open_at] != "(":
                continue
            before = s.m[:open_at].rstrip()
            name = re.search(r"([A-Za-z_][\w:]*)$", before)
            if not name and before.endswith("]"):
                # A lambda: followed when it is a named local one.
                name = re.search(r"\bauto\s+(\w+)\s*=\s*$", before[: opening(s.m, len(before) - 1)])
            if not name:
                continue
            body = body_after(s.m, closing(s.m, open_at) + 1)
            if not body:
                continue
            full = name.group(1)
            for key in {full, full.split("::")[-1]}:
                found.setdefault(key, []).append((s, body[0], body[1]))
    return found


LOCAL_LAMBDA = re.compile(r"\bauto\s+(\w+)\s*=\s*\[[^\]]*\]\s*\(")


def lambda_literals(s: Source, at: int, ident: str) -> list[str] | None:
    """When `ident` at offset `at` is a parameter of a local lambda
    (`auto name = [..](.., ident, ..) {..}`), the literals that lambda is
    called with in that place; None when it is not."""
    for hit in reversed(list(LOCAL_LAMBDA.finditer(s.m, 0, at))):
        params_open = hit.end() - 1
        params_close = closing(s.m, params_open)
        body = body_after(s.m, params_close + 1)
        if not body or not (body[0] < at < body[1]):
            continue
        params = [s.m[a:b] for a, b in split_args(s.m, params_open + 1, params_close)]
        position = next((i for i, p in enumerate(params) if re.search(rf"\b{ident}$", p)), None)
        if position is None:
            continue
        block_open = opening(s.m, hit.start())
        block_end = closing(s.m, block_open) if block_open >= 0 else len(s.m)
        literals = []
        for use in re.finditer(rf"\b{hit.group(1)}\s*\(", s.m[: block_end]):
            if use.start() < body[1]:
                continue
            use_open = use.end() - 1
            spans = split_args(s.m, use_open + 1, closing(s.m, use_open))
            if position < len(spans):
                lit = s.literal(*spans[position])
                if lit is None:
                    return None
                literals.append(lit)
        return literals
    return None


READ = re.compile(r"\bcall\s*\.\s*(arg_as_written|opt_arg|arg)\s*<")
HANDED = re.compile(r"\bcall\b")


class Extractor:
    def __init__(self, sources: list[Source]):
        self.sources = sources
        self.functions = index_functions(sources)
        self.scanned: set[tuple[str, int, int]] = set()

    def unreached(self) -> list[str]:
        """Reads that no command's handler reaches, as "file:line": a way
        into a handler the script does not follow, or code no command runs.
        Call after `commands`."""
        out = []
        for s in self.sources:
            spans = [(a, b) for path, a, b in self.scanned if path == s.path]
            for hit in READ.finditer(s.m):
                if not any(a <= hit.start() <= b for a, b in spans):
                    out.append(f"{s.path}:{s.line(hit.start())}")
        return out

    def scan(self, s: Source, start: int, end: int, reads: list, unfollowed: list, seen: set) -> None:
        if (s.path, start) in seen:
            return
        seen.add((s.path, start))
        self.scanned.add((s.path, start, end))
        m = s.m
        for hit in READ.finditer(m, start, end):
            type_open = hit.end() - 1
            type_close = closing_angle(m, type_open)
            type_text = re.sub(r"\s+", " ", s.text[type_open + 1 : type_close]).strip()
            args_open = m.index("(", type_close)
            key_span = split_args(m, args_open + 1, closing(m, args_open))[0]
            key = s.literal(*key_span)
            keys = [key] if key is not None else lambda_literals(s, hit.start(), m[key_span[0] : key_span[1]])
            if keys is None:
                unfollowed.append(f"a key built at run time ({s.path}:{s.line(hit.start())})")
                continue
            for k in keys:
                reads.append({"name": k, "type": type_text, "read": hit.group(1)})
        for hit in HANDED.finditer(m, start, end):
            after = m[hit.end() :].lstrip()
            if after.startswith(".") or after.startswith("->"):
                continue
            if re.search(r"Call\s*&\s*$", m[: hit.start()]):
                continue  # the parameter of a nested handler
            open_at = opening(m, hit.start())
            if open_at < start or m[open_at] != "(":
                continue
            name = re.search(r"([A-Za-z_][\w:]*)\s*$", m[:open_at])
            if not name:
                continue
            self.follow(name.group(1), s, hit.start(), reads, unfollowed, seen)

    def follow(self, name: str, s: Source, at: int, reads: list, unfollowed: list, seen: set) -> None:
        bodies = self.functions.get(name) or self.functions.get(name.split("::")[-1])
        if not bodies:
            unfollowed.append(f"`call` handed to {name}, which takes no `Call` the script can see ({s.path}:{s.line(at)})")
            return
        for fs, a, b in bodies:
            self.scan(fs, a, b, reads, unfollowed, seen)

    def commands(self) -> dict[str, dict]:
        out: dict[str, dict] = {}
        for s in self.sources:
            for hit in re.finditer(r"\bregistry\s*\.\s*add\s*\(", s.m):
                args_open = hit.end() - 1
                spans = split_args(s.m, args_open + 1, closing(s.m, args_open))
                if len(spans) != 2:
                    continue
                name = s.literal(*spans[0])
                names = [name] if name is not None else lambda_literals(s, hit.start(), s.m[spans[0][0] : spans[0][1]])
                if not names:
                    raise SystemExit(f"{s.path}:{s.line(hit.start())}: a command name built at run time")
                reads: list = []
                unfollowed: list = []
                a, b = spans[1]
                if s.m[a] == "[":
                    params_open = s.m.index("(", closing(s.m, a))
                    body = body_after(s.m, closing(s.m, params_open) + 1)
                    if body:
                        self.scan(s, body[0], body[1], reads, unfollowed, set())
                else:
                    # A function, or a wrapper given functions: follow those that take `call`.
                    for ident in re.finditer(r"[A-Za-z_][\w:]*", s.m[a:b]):
                        if ident.group(0) in self.functions:
                            self.follow(ident.group(0), s, a, reads, unfollowed, set())
                for n in names:
                    if n in out:
                        raise SystemExit(f"{s.path}:{s.line(hit.start())}: {n} is registered twice")
                    out[n] = {"reads": dedupe(reads), "unfollowed": unfollowed, "at": f"{s.path}:{s.line(hit.start())}"}
        return out


def dedupe(reads: list) -> list:
    seen, out = set(), []
    for r in reads:
        key = (r["name"], r["type"], r["read"])
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


def load(src_dir: str) -> list[Source]:
    sources = []
    for root, _, files in os.walk(src_dir):
        for f in sorted(files):
            if f.endswith((".cpp", ".hpp")):
                path = os.path.join(root, f)
                with open(path, encoding="utf-8") as fh:
                    text = fh.read()
                if "Call" in text:  # only files naming the call can read it
                    sources.append(Source(os.path.relpath(path, src_dir), text))
    sources.sort(key=lambda s: s.path)
    return sources


def faults_of(commands: dict[str, dict], unfollowed: dict[str, str]) -> list[str]:
    """What keeps the table from being written: a command not followed that
    is not listed, and a listed one that is followed or not registered."""
    faults = []
    for name, c in sorted(commands.items()):
        if c["unfollowed"] and name not in unfollowed:
            faults.extend(f"{name} ({c['at']}): {why}" for why in c["unfollowed"])
        if not c["unfollowed"] and name in unfollowed:
            faults.append(f"{name} is listed as not followed, but every argument of it is found now")
    faults.extend(f"{name} is listed as not followed but is not registered" for name in unfollowed if name not in commands)
    return faults


def cpp_string(s: str) -> str:
    return json.dumps(s, ensure_ascii=True)


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    extractor = Extractor(load(sys.argv[1]))
    commands = extractor.commands()
    faults = faults_of(commands, UNFOLLOWED)
    faults.extend(f"{at}: an argument read that no command's handler reaches" for at in extractor.unreached())
    if faults:
        print("command_args.py:\n  " + "\n  ".join(faults), file=sys.stderr)
        return 1
    if len(sys.argv) == 2:
        print(json.dumps(commands, indent=1, sort_keys=True))
        return 0
    lines = [
        "// Generated by tests/tools/command_args.py from the command modules under src/.",
        "// {command, key, C++ type, how it is read}; a command that reads nothing has",
        "// one row with an empty key; a command the script cannot follow has its reason.",
        "constexpr ArgRow kArgRows[] = {",
    ]
    for name, c in sorted(commands.items()):
        if name in UNFOLLOWED:
            continue
        reads = c["reads"] or [{"name": "", "type": "", "read": ""}]
        for r in reads:
            lines.append(f"    {{{cpp_string(name)}, {cpp_string(r['name'])}, {cpp_string(r['type'])}, {cpp_string(r['read'])}}},")
    lines.append("};")
    lines.append("constexpr UnfollowedRow kUnfollowed[] = {")
    for name, why in sorted(UNFOLLOWED.items()):
        lines.append(f"    {{{cpp_string(name)}, {cpp_string(why)}}},")
    lines.append('    {"", ""},')  # keeps the array from being empty
    lines.append("};")
    text = "\n".join(lines) + "\n"
    out = sys.argv[2]
    try:
        with open(out, encoding="utf-8") as fh:
            if fh.read() == text:
                return 0  # unchanged: invoke need not be rebuilt
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out + ".tmp", "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
