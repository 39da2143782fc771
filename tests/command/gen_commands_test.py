#!/usr/bin/env python3
"""The declarations' form: what the generator refuses, and what it makes of a
small declaration for the native side and the page."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "../../src/command/gen_commands.py")
sys.path.insert(0, os.path.dirname(GEN))
import gen_commands  # noqa: E402

SMALL = """\
part 4 terminals: Session launch and terminals
open_thing async -> Thing
  cwd: string
  host?: string
  keep: list<u32>
  mode?: string sent as "a" | "b"
  only?: list<string> as (string | number)[]
quiet async unread -> null
write_it sync -> null
  form: AddForm as FormArgs
  body: json strict
  more?: list<AddForm> as FormArgs[]
  tags: list<hints::Tag> as string[]
named async -> string
  id: string
  page args NamedArgs
"""


class Refused(unittest.TestCase):
    def test_bad_declarations_are_refused_with_their_line(self):
        cases = [
            ("a record without its page type", "x async -> null\n  form: AddForm", "line 3: `form` is read as the record AddForm"),
            ("a command twice", "x async -> null\nx sync -> null", "line 3: x is declared twice"),
            ("an argument twice", "x async -> null\n  a: string\n  a?: bool", "line 4: `a` is declared twice"),
            ("a type of no kind", "x async -> null\n  a: std::map<int>", "line 3: std::map<int> is not a type"),
            ("a synchronous command dropping its payload", "x sync unread -> null", "line 2: only an asynchronous"),
            ("sent on a required argument", "x async -> null\n  a: string sent", "line 3: `a` is required"),
            ("an unread payload with arguments", "x async unread -> null\n  a: string", "x drops its payload unread but declares"),
            ("a line of no form", "x async null", "line 2: not a part, a command, an argument or an event"),
            ("an event twice", "event a-b -> null\nevent a-b -> string", "line 3: the event a-b is declared twice"),
            ("an event with an argument", "x async -> null\nevent a-b -> null\n  id: string", "line 4: an event takes no arguments"),
            ("an event named in capitals", "event Agent-Event -> null", "line 2: an event is `event NAME [asks] -> PAYLOAD`"),
        ]
        for why, body, expected in cases:
            with self.subTest(why):
                with self.assertRaises(gen_commands.DeclError) as caught:
                    gen_commands.parse("part 1 m: M\n" + body + "\n")
                self.assertIn(expected, str(caught.exception))

    def test_records_whose_reader_parameters_would_clash_are_refused(self):
        cases = [
            ("two records of one name", "x async -> null\n  a: one::Form as A\n  b: list<two::Form> as B[]",
             "x: the record two::Form needs a name of its own"),
            ("a record named as the reader", "make_it async -> null\n  a: MakeIt as A",
             "make_it: the record MakeIt needs a name of its own"),
        ]
        for why, body, expected in cases:
            with self.subTest(why):
                with self.assertRaises(gen_commands.DeclError) as caught:
                    gen_commands.parse("part 1 m: M\n" + body + "\n")
                self.assertIn(expected, str(caught.exception))


class Made(unittest.TestCase):
    def setUp(self):
        self.parts = gen_commands.parse(SMALL)

    def test_page_rows_follow_the_declarations(self):
        block = gen_commands.page_block(self.parts[0])
        self.assertIn(
            '  open_thing: Cmd<{ cwd: string; host?: string; keep: number[]; mode: "a" | "b"; only?: (string | number)[] }, Thing>;\n',
            block,
        )
        self.assertIn("  quiet: Cmd<NoArgs, null>;\n", block)
        self.assertIn("  write_it: Cmd<{ form: FormArgs; body: unknown; more?: FormArgs[]; tags: string[] }, null>;\n", block)
        self.assertIn("  named: Cmd<NamedArgs, string>;\n", block)
        self.assertIn("export const terminals = commandNames<TerminalsCommands>({\n  open_thing: 1,\n  quiet: 1,\n", block)

    def test_native_rows_declared_arguments_and_readers(self):
        files = gen_commands.cpp_files(self.parts)
        rows = files["command_rows.inc"]
        self.assertIn('CommandRow{"open_thing", CommandKind::Async, 4, CommandArgs::Some},', rows)
        self.assertIn('CommandRow{"quiet", CommandKind::Async, 4, CommandArgs::None},', rows)
        self.assertIn('CommandRow{"write_it", CommandKind::Sync, 4, CommandArgs::Some},', rows)
        decls = files["command_decls.inc"]
        self.assertIn('ArgDecl{"open_thing", "keep", "list<u32>", "std::vector<std::uint32_t>", ArgRead::Arg},', decls)
        self.assertIn('ArgDecl{"open_thing", "mode", "string", "std::string", ArgRead::OptArg},', decls)
        self.assertIn('ArgDecl{"write_it", "body", "json", "Json", ArgRead::ArgAsWritten},', decls)
        header, body = files["command/args.hpp"], files["command_args.cpp"]
        self.assertIn("    std::optional<std::string> host{};\n", header)
        self.assertIn('    TRY(out.keep, call.arg<std::vector<std::uint32_t>>("keep"));\n', body)
        # A command reading records takes them as its reader's parameters, in
        # the order they are first read, and is read where it is declared.
        self.assertIn(
            "template <class AddForm, class Tag>\nstruct WriteIt {\n"
            "    AddForm form{};\n    Json body{};\n    std::optional<std::vector<AddForm>> more{};\n"
            "    std::vector<Tag> tags{};\n"
            "    static Result<WriteIt> read(const Call& call) {\n        WriteIt out;\n"
            '        TRY(out.form, call.arg<AddForm>("form"));\n'
            '        TRY(out.body, call.arg_as_written<Json>("body"));\n'
            '        TRY(out.more, call.opt_arg<std::vector<AddForm>>("more"));\n'
            '        TRY(out.tags, call.arg<std::vector<Tag>>("tags"));\n'
            "        return out;\n    }\n};\n",
            header,
        )
        self.assertNotIn("WriteIt::read", body)
        # One reading nothing needs none.
        self.assertNotIn("struct Quiet", header)


class Events(unittest.TestCase):
    DECL = SMALL + "event thing-done -> Thing\nevent thing-asks asks -> ThingQuestion\nevent thing-gone -> null\n"

    def test_the_page_rows_and_the_native_names_follow_the_declarations(self):
        parts, events = gen_commands.parse_all(self.DECL)
        self.assertEqual([c.name for c in parts[0].commands], ["open_thing", "quiet", "write_it", "named"])
        block = gen_commands.events_block(events)
        self.assertIn('export interface Events {\n  "thing-done": Thing;\n  "thing-asks": ThingQuestion;\n  "thing-gone": null;\n}\n', block)
        self.assertIn('  "thing-asks": 1,\n', block)
        self.assertIn('export const QUESTION_EVENTS = ["thing-asks"] as const;\n', block)
        names = gen_commands.cpp_files(parts, events)["event_names.inc"]
        self.assertTrue(names.endswith('"thing-done",\n"thing-asks",\n"thing-gone",\n'))


class PageCheck(unittest.TestCase):
    def test_a_stale_module_fails_the_check_until_it_is_made_again(self):
        with tempfile.TemporaryDirectory() as d:
            decl = os.path.join(d, "commands.decl")
            with open(decl, "w") as fh:
                fh.write(SMALL)
            module = os.path.join(d, "web/src/bridge/commands/terminals.ts")
            os.makedirs(os.path.dirname(module))
            kept = "// The part's own types stay as they are.\nexport interface Thing { id: string }\n"
            with open(module, "w") as fh:
                fh.write(kept + gen_commands.BLOCK_START + "export interface Old {}\n" + gen_commands.BLOCK_END + "// after\n")
            web = os.path.join(d, "web")
            run = lambda mode: subprocess.run([sys.executable, GEN, decl, mode, web], capture_output=True, text=True)
            checked = run("--check")
            self.assertEqual(checked.returncode, 1)
            self.assertIn("terminals.ts", checked.stderr)
            self.assertEqual(run("--page").returncode, 0)
            self.assertEqual(run("--check").returncode, 0)
            with open(module) as fh:
                text = fh.read()
            self.assertTrue(text.startswith(kept))
            self.assertTrue(text.endswith(gen_commands.BLOCK_END + "// after\n"))
            self.assertNotIn("Old", text)


if __name__ == "__main__":
    unittest.main()
