#!/usr/bin/env python3
"""Makes every command's plumbing from its one declaration (commands.decl).

    gen_commands.py DECL --cpp OUT_DIR      the table's rows, the declared
                                            arguments and the typed readers
    gen_commands.py DECL --page WEB_DIR     rewrites each part's `Cmd` rows and
                                            name list in WEB_DIR/src/bridge/commands,
                                            and the events' in WEB_DIR/src/bridge/events.ts
    gen_commands.py DECL --check WEB_DIR    fails when those differ from the file

The file's form is written at its top. A file is written only when its text
changes, so that an unchanged declaration rebuilds nothing.
"""

import os
import re
import sys
from dataclasses import dataclass, field

# Declared scalar types: the C++ type read and the page's type.
SCALARS = {
    "string": ("std::string", "string"),
    "bool": ("bool", "boolean"),
    "u8": ("std::uint8_t", "number"),
    "u16": ("std::uint16_t", "number"),
    "u32": ("std::uint32_t", "number"),
    "u64": ("std::uint64_t", "number"),
    "i64": ("std::int64_t", "number"),
    "f64": ("double", "number"),
    "json": ("Json", "unknown"),
}
CPP_KEYWORDS = {"auto", "default", "delete", "new", "class", "private", "public", "register", "union", "case"}


class DeclError(Exception):
    pass


@dataclass
class Arg:
    key: str
    type: str  # as declared: a scalar, list<T> or a record's C++ name
    optional: bool
    strict: bool = False  # read from the call's text as written
    sent: bool = False  # optional natively, but the page always sends it
    page: str | None = None  # the page's type, where the default does not fit

    def cpp(self) -> str:
        inner = re.fullmatch(r"list<(.+)>", self.type)
        if inner:
            return f"std::vector<{Arg(self.key, inner.group(1), False).cpp()}>"
        return SCALARS[self.type][0] if self.type in SCALARS else self.type

    def records(self) -> list[str]:
        inner = re.fullmatch(r"list<(.+)>", self.type)
        if inner:
            return Arg(self.key, inner.group(1), False).records()
        return [] if self.type in SCALARS else [self.type]

    def cpp_with(self, records: dict[str, str]) -> str:
        """The C++ type read, each record spelled as its reader's parameter."""
        inner = re.fullmatch(r"list<(.+)>", self.type)
        if inner:
            return f"std::vector<{Arg(self.key, inner.group(1), False).cpp_with(records)}>"
        return records.get(self.type, self.cpp())

    def plain(self) -> bool:
        inner = re.fullmatch(r"list<(.+)>", self.type)
        return Arg(self.key, inner.group(1), False).plain() if inner else self.type in SCALARS

    def page_type(self) -> str:
        if self.page:
            return self.page
        inner = re.fullmatch(r"list<(.+)>", self.type)
        if inner:
            item = Arg(self.key, inner.group(1), False).page_type()
            return f"({item})[]" if "|" in item else f"{item}[]"
        return SCALARS[self.type][1]

    def read(self) -> str:
        return "arg_as_written" if self.strict else "opt_arg" if self.optional else "arg"

    def member(self) -> str:
        name = re.sub(r"([A-Z])", lambda m: "_" + m.group(1).lower(), self.key)
        return name + "_" if name in CPP_KEYWORDS else name


@dataclass
class Command:
    name: str
    sync: bool
    unread: bool  # an asynchronous command whose payload is dropped unread
    answer: str
    args: list[Arg] = field(default_factory=list)
    page_args: str | None = None


@dataclass
class Event:
    name: str
    asks: bool  # a question by id: the native side waits for its `queen_reply`
    payload: str  # the page's type of its payload, in the scope of bridge/events.ts


@dataclass
class Part:
    number: int
    module: str  # the page's module under web/src/bridge/commands
    title: str
    commands: list[Command] = field(default_factory=list)


HEADER = re.compile(r"(\w+) (sync|async)( unread)? -> (.+)")
EVENT = re.compile(r"event ([a-z]+(?:-[a-z]+)*)( asks)? -> (.+)")
ARG = re.compile(r"  ([A-Za-z_]\w*)(\?)?: (\S+)((?: strict| sent)*)(?: as (.+))?")


def parse(text: str) -> list[Part]:
    return parse_all(text)[0]


def parse_all(text: str) -> tuple[list[Part], list[Event]]:
    """The parts with their commands, and the events, in declared order."""
    parts: list[Part] = []
    events: list[Event] = []
    names: set[str] = set()
    after_event = False  # an event takes no argument lines
    for number, line in enumerate(text.splitlines(), 1):
        try:
            if not line.strip() or line.startswith("#"):
                continue
            if after_event and line.startswith("  "):
                raise DeclError("an event takes no arguments: its payload is its type")
            after_event = False
            if m := EVENT.fullmatch(line):
                if any(e.name == m.group(1) for e in events):
                    raise DeclError(f"the event {m.group(1)} is declared twice")
                events.append(Event(m.group(1), bool(m.group(2)), m.group(3)))
                after_event = True
                continue
            elif line.startswith("event "):
                raise DeclError("an event is `event NAME [asks] -> PAYLOAD`, NAME in lower case with dashes")
            elif m := re.fullmatch(r"part (\d+) (\w+): (.+)", line):
                parts.append(Part(int(m.group(1)), m.group(2), m.group(3)))
            elif m := HEADER.fullmatch(line):
                if not parts:
                    raise DeclError("a command before the first part")
                if m.group(1) in names:
                    raise DeclError(f"{m.group(1)} is declared twice")
                names.add(m.group(1))
                if m.group(3) and m.group(2) == "sync":
                    raise DeclError("only an asynchronous command drops its payload unread")
                parts[-1].commands.append(Command(m.group(1), m.group(2) == "sync", bool(m.group(3)), m.group(4)))
            elif m := re.fullmatch(r"  page args (.+)", line):
                last(parts).page_args = m.group(1)
            elif m := ARG.fullmatch(line):
                arg = Arg(m.group(1), m.group(3), bool(m.group(2)), "strict" in m.group(4), "sent" in m.group(4), m.group(5))
                check_type(arg.type)
                if not arg.plain() and not arg.page:
                    raise DeclError(f"`{arg.key}` is read as the record {arg.type}: say its page type with `as`")
                if arg.sent and not arg.optional:
                    raise DeclError(f"`{arg.key}` is required: `sent` is for an optional argument")
                command = last(parts)
                if any(a.key == arg.key for a in command.args):
                    raise DeclError(f"`{arg.key}` is declared twice")
                command.args.append(arg)
            else:
                raise DeclError("not a part, a command, an argument or an event")
        except DeclError as e:
            raise DeclError(f"line {number}: {e}") from None
    for part in parts:
        for c in part.commands:
            if c.unread and c.args:
                raise DeclError(f"{c.name} drops its payload unread but declares arguments")
            record_params(c, reader_name(c.name))
    return parts, events


def last(parts: list[Part]) -> Command:
    if not parts or not parts[-1].commands:
        raise DeclError("an argument before the first command")
    return parts[-1].commands[-1]


def check_type(t: str) -> None:
    inner = re.fullmatch(r"list<(.+)>", t)
    if inner:
        return check_type(inner.group(1))
    if t not in SCALARS and not re.fullmatch(r"[A-Z][\w]*|[a-z_]+::[A-Z]\w*", t):
        raise DeclError(f"{t} is not a type: a scalar ({', '.join(SCALARS)}), list<T> or a record's C++ name")


def reader_name(command: str) -> str:
    return "".join(w[:1].upper() + w[1:] for w in command.split("_"))


def record_params(c: Command, reader: str) -> dict[str, str]:
    """Each record a command reads, by its declared name, and the name of the
    reader's template parameter that stands for it (its unqualified name)."""
    records: dict[str, str] = {}
    for a in c.args:
        for t in a.records():
            if t in records:
                continue
            param = t.rsplit("::", 1)[-1]
            if param == reader or param in records.values():
                raise DeclError(f"{c.name}: the record {t} needs a name of its own as the reader's parameter")
            records[t] = param
    return records


def cpp_string(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cpp_files(parts: list[Part], events: list[Event] = ()) -> dict[str, str]:
    banner = "// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.\n"
    rows = [banner]
    declared = [banner]
    for part in parts:
        rows.append(f"// {part.number}. {part.title}\n")
        for c in part.commands:
            kind = "CommandKind::Sync" if c.sync else "CommandKind::Async"
            payload = "CommandArgs::None" if c.unread else "CommandArgs::Some"
            rows.append(f"CommandRow{{{cpp_string(c.name)}, {kind}, {part.number}, {payload}}},\n")
            declared.append(f"// {c.name}\n")
            for a in c.args:
                declared.append(f"ArgDecl{{{cpp_string(c.name)}, {cpp_string(a.key)}, {cpp_string(a.type)}, "
                                f"{cpp_string(a.cpp())}, ArgRead::{a.read().title().replace('_', '')}}},\n")
    commands = [c for p in parts for c in p.commands if c.args]
    header = [
        banner,
        "// Each command's arguments as one value, read in their declared order with\n",
        "// the texts `Call::arg`/`opt_arg` give. A command reading records (a\n",
        "// module's own types with their `from_json`) has a template taking them\n",
        "// in the order they are first read, since only its module knows them:\n",
        "// `TRY(auto a, (TouchedFiles<TouchedArg, HostMap>::read(call)))`, in\n",
        "// brackets for the macro's sake when there are two or more.\n",
        "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n",
        '#include "command/call.hpp"\n\nnamespace corvex::command::args {\n',
    ]
    body = [banner, '#include "command/args.hpp"\n\nnamespace corvex::command::args {\n']
    for c in commands:
        t_name = reader_name(c.name)
        records = record_params(c, t_name)
        header.append(f"\n// {c.name}\n")
        if records:
            header.append(f"template <{', '.join('class ' + r for r in records.values())}>\n")
        header.append(f"struct {t_name} {{\n")
        for a in c.args:
            t = f"std::optional<{a.cpp_with(records)}>" if a.optional else a.cpp_with(records)
            header.append(f"    {t} {a.member()}{{}};\n")
        reads = [f"        TRY(out.{a.member()}, call.{a.read()}<{a.cpp_with(records)}>({cpp_string(a.key)}));\n"
                 for a in c.args]
        if records:
            # A template's reader is written where it is declared.
            header.append(f"    static Result<{t_name}> read(const Call& call) {{\n        {t_name} out;\n")
            header.extend(reads)
            header.append("        return out;\n    }\n};\n")
            continue
        header.append(f"    static Result<{t_name}> read(const Call& call);\n}};\n")
        body.append(f"\nResult<{t_name}> {t_name}::read(const Call& call) {{\n    {t_name} out;\n")
        body.extend(r[4:] for r in reads)
        body.append("    return out;\n}\n")
    header.append("\n}  // namespace corvex::command::args\n")
    body.append("\n}  // namespace corvex::command::args\n")
    # The names `command::Event` takes (command/event.hpp): an emit of any other fails to compile.
    names = [banner] + [f"{cpp_string(e.name)},\n" for e in events]
    return {
        "event_names.inc": "".join(names),
        "command_rows.inc": "".join(rows),
        "command_decls.inc": "".join(declared),
        "command/args.hpp": "".join(header),
        "command_args.cpp": "".join(body),
    }


BLOCK_START = "// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.\n"
BLOCK_END = "// End of the rows made from src/command/commands.decl.\n"


def page_block(part: Part) -> str:
    pascal = part.module[0].upper() + part.module[1:]
    lines = [BLOCK_START, f"export interface {pascal}Commands {{\n"]
    for c in part.commands:
        if c.page_args:
            args = c.page_args
        elif not c.args:
            args = "NoArgs"
        else:
            members = [f"{a.key}{'?' if a.optional and not a.sent else ''}: {a.page_type()}" for a in c.args]
            args = "{ " + "; ".join(members) + " }"
        lines.append(f"  {c.name}: Cmd<{args}, {c.answer}>;\n")
    lines.append("}\n\n")
    lines.append(f"export const {part.module} = commandNames<{pascal}Commands>({{\n")
    lines.extend(f"  {c.name}: 1,\n" for c in part.commands)
    lines.append("});\n")
    lines.append(BLOCK_END)
    return "".join(lines)


def events_block(events: list[Event]) -> str:
    lines = [BLOCK_START, "export interface Events {\n"]
    lines.extend(f"  {cpp_string(e.name)}: {e.payload};\n" for e in events)
    lines.append("}\n\nconst names: { [E in EventName]: 1 } = {\n")
    lines.extend(f"  {cpp_string(e.name)}: 1,\n" for e in events)
    lines.append("};\n\n// The events that ask a question by id and wait for `queen_reply`.\n")
    lines.append(f"export const QUESTION_EVENTS = [{', '.join(cpp_string(e.name) for e in events if e.asks)}] as const;\n")
    lines.append(BLOCK_END)
    return "".join(lines)


def with_block(text: str, block: str, path: str) -> str:
    start, end = text.find(BLOCK_START), text.find(BLOCK_END)
    if start < 0 or end < start:
        raise DeclError(f"{path} has no block of rows made from the declarations")
    return text[:start] + block + text[end + len(BLOCK_END) :]


def write_if_changed(path: str, text: str) -> None:
    try:
        with open(path, encoding="utf-8") as fh:
            if fh.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(path + ".tmp", path)


def main(argv: list[str]) -> int:
    if len(argv) != 4 or argv[2] not in ("--cpp", "--page", "--check"):
        print(__doc__, file=sys.stderr)
        return 2
    decl, mode, out = argv[1], argv[2], argv[3]
    try:
        with open(decl, encoding="utf-8") as fh:
            parts, events = parse_all(fh.read())
        if mode == "--cpp":
            for name, text in cpp_files(parts, events).items():
                write_if_changed(os.path.join(out, name), text)
            return 0
        stale = []
        blocks = [(os.path.join(out, "src/bridge/commands", part.module + ".ts"), page_block(part)) for part in parts]
        if events:
            blocks.append((os.path.join(out, "src/bridge/events.ts"), events_block(events)))
        for path, block in blocks:
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
            made = with_block(text, block, path)
            if made != text:
                stale.append(path)
                if mode == "--page":
                    write_if_changed(path, made)
    except (DeclError, OSError) as e:
        print(f"gen_commands.py: {e}", file=sys.stderr)
        return 1
    if mode == "--check" and stale:
        print("gen_commands.py: these page modules differ from the declarations (run it with --page):\n  "
              + "\n  ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
