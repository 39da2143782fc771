#!/usr/bin/env python3
"""The include rule's checker on small trees: what it lets through and what it refuses."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import check_includes  # noqa: E402
import namespaces  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

FIGURES = """
cycle {cycle}
cap except {excepts}
cap define {defines}
cap declare {declares}
"""


def table(*lines, cycle=0, excepts=None, defines=0, declares=0):
    """The small tree's layers with `lines` and the figures, the exceptions'
    cap counted from the lines unless given."""
    if excepts is None:
        excepts = 1 + sum(1 for line in lines if line.startswith("except "))
    return (LAYERS + "\n".join(lines) + "\n"
            + FIGURES.format(cycle=cycle, excepts=excepts, defines=defines, declares=declares))


LAYERS = """
layer ground: base platform
layer middle: cloud terminals
layer top: app
except terminals/pty.cpp -> app: the start list is still kept in the application state
"""
TABLE = table()


class Tree:
    def __init__(self, files, table=TABLE, folders=("base", "platform", "cloud", "terminals", "app")):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, "src")
        for folder in folders:
            os.makedirs(os.path.join(self.src, folder))
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.src, path)), exist_ok=True)
            with open(os.path.join(self.src, path), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(self.src, "layers.txt"), "w", encoding="utf-8") as f:
            f.write(table)

    def faults(self, report=None):
        return check_includes.check(self.src, os.path.join(self.src, "layers.txt"), report)


KEPT = {"terminals/pty.cpp": '#include "app/app_state.hpp"\n'}


class CheckIncludes(unittest.TestCase):
    def test_includes_that_keep_the_layers_pass(self):
        files = dict(KEPT)
        files["app/entry.cpp"] = '#include "terminals/pty.hpp"\n#include "base/error.hpp"\n#include <vector>\n'
        files["platform/run.cpp"] = '#include "base/error.hpp"\n#include "platform/run.hpp"\n'
        files["cloud/x.hpp"] = '  #  include "base/json.hpp"\n'
        # app/ and terminals/ now include each other through the listed
        # exception: a cycle of two, which the figure allows.
        self.assertEqual(Tree(files, table(cycle=2)).faults(), [])

    def test_faults(self):
        cases = [
            ("an include of a higher layer", {"base/a.cpp": '#include "cloud/c.hpp"\n'}, "base/ includes cloud/, a higher layer"),
            ("a later folder of the same layer", {"cloud/a.cpp": '#include "terminals/t.hpp"\n'},
             "cloud/ includes terminals/, a later folder of its layer"),
            ("the ground reaching the top", {"platform/p.hpp": '#include "app/registry.hpp"\n'}, "platform/ includes app/"),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                faults = Tree({**KEPT, **files}).faults()
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])
                self.assertRegex(faults[0], r"^src/[a-z]+/[a-z]+\.[ch]pp:1: ")

    def test_an_exception_that_no_longer_occurs_must_go(self):
        faults = Tree({}).faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("the exception terminals/pty.cpp -> app no longer occurs", faults[0])

    def test_a_folder_without_a_layer_is_a_fault(self):
        tree = Tree(KEPT)
        os.makedirs(os.path.join(tree.src, "newcomer"))
        self.assertEqual(tree.faults(), [f"{os.path.join(tree.src, 'layers.txt')}: the folder newcomer/ has no layer"])

    def test_a_line_the_table_does_not_know_is_a_fault(self):
        faults = Tree(KEPT, TABLE + "allow cloud -> app\n").faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("neither a layer, an exception", faults[0])

    def test_cycles(self):
        # terminals/ -> app/ is listed; the cycles it closes still count.
        app_down = {"app/entry.cpp": '#include "terminals/pty.hpp"\n'}
        three = {"app/entry.cpp": '#include "cloud/c.hpp"\n', "cloud/c.cpp": '#include "terminals/t.hpp"\n'}
        cases = [
            ("a cycle through a listed exception, above the figure", app_down, table(cycle=0),
             "runs through 2 folders, more than the 0 the table allows: app, terminals", [["app", "terminals"]]),
            ("three folders, two of the arrows listed", three,
             table("except cloud/c.cpp -> terminals: the fixture's", cycle=2),
             "runs through 3 folders, more than the 2 the table allows: app, cloud, terminals",
             [["app", "cloud", "terminals"]]),
            ("a figure above the largest cycle", {}, table(cycle=3), "lower the figure from 3 to 0", []),
            ("a figure above a smaller cycle", app_down, table(cycle=3), "(app, terminals); lower the figure from 3 to 2",
             [["app", "terminals"]]),
        ]
        for what, files, text, expected, cycles in cases:
            with self.subTest(what):
                report = []
                faults = Tree({**KEPT, **files}, text).faults(report)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])
                self.assertEqual(report, cycles)

    def test_exceptions_name_files_and_are_capped(self):
        cases = [
            ("a new file under a listed folder pair", {"terminals/other.cpp": '#include "app/app_state.hpp"\n'}, TABLE,
             "src/terminals/other.cpp:1: terminals/ includes app/, a higher layer (top), and the table lists no exception for this file"),
            ("more exceptions than the cap", {"cloud/c.cpp": '#include "terminals/t.hpp"\n'},
             table("except cloud/c.cpp -> terminals: the fixture's", excepts=1),
             "the table lists 2 `except` entries, more than its cap of 1"),
            ("a cap above the list", {}, table(excepts=2), "the table lists 1 `except` entries now; lower the cap from 2 to 1"),
        ]
        for what, files, text, expected in cases:
            with self.subTest(what):
                faults = Tree({**KEPT, **files}, text).faults()
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])

    def test_never_rules_hold_whatever_the_exceptions_say(self):
        rules = table("never ground -> middle top", "never cloud/ -> top",
                      "except platform/p.cpp -> app: listed, to no avail", "except cloud/c.cpp -> app: listed, to no avail")
        cases = [
            ("the ground reaching the top, listed", {"platform/p.cpp": '#include "app/a.hpp"\n'},
             "src/platform/p.cpp:1: platform/ includes app/, which the rule `never ground -> middle top`"),
            ("a folder's own rule, listed", {"cloud/c.cpp": '#include "app/a.hpp"\n'},
             "src/cloud/c.cpp:1: cloud/ includes app/, which the rule `never cloud/ -> top`"),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                faults = [f for f in Tree({**KEPT, **files}, rules).faults() if "no longer occurs" not in f]
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(expected, faults[0])
        # terminals/, beside cloud/ in its layer, is not under cloud/'s rule.
        self.assertEqual(Tree({**KEPT, "platform/p.cpp": "", "cloud/c.cpp": ""}, table("never cloud/ -> top")).faults(), [])
        faults = Tree(KEPT, table("never cloud -> top")).faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("cloud is neither a layer nor a folder (`name/`)", faults[0])

    def test_each_never_rule_of_the_real_table_fails_on_a_tree_that_breaks_it(self):
        path = os.path.join(ROOT, "src", "layers.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        real = check_includes.read_table(path)
        # The ground's rule and the companion and cloud layer's, whatever else is added.
        self.assertLessEqual({"ground", "companion"}, {left_text for _, _, left_text, _, _ in real.never})
        for left, right, left_text, right_text, _ in real.never:
            # The lowest folder the rule holds down, reaching the lowest it refuses,
            # and listed as an exception too.
            source = min(left, key=real.rank.get)
            target = min(right, key=real.rank.get)
            with self.subTest(f"never {left_text} -> {right_text}"):
                tree = Tree({f"{source}/breach.cpp": f'#include "{target}/x.hpp"\n'},
                            text + f"except {source}/breach.cpp -> {target}: listed, to no avail\n", folders=real.rank)
                faults = [f for f in tree.faults() if "breach.cpp" in f]
                self.assertEqual(faults, [f"src/{source}/breach.cpp:1: {source}/ includes {target}/, which the rule "
                                          f"`never {left_text} -> {right_text}` ({_where(tree, text, left_text)}) "
                                          f"refuses whatever the exceptions say"])

    def test_names_in_another_folders_namespace(self):
        base_clock = {"base/clock.hpp": "namespace corvex::base {\nclass Clock {\n};\n}\n"}
        app_state = {"app/state.hpp": "namespace corvex::app {\nstruct AppState { int x; };\n}\n"}
        cases = [
            ("a definition in another folder's namespace", {"cloud/x.hpp": "namespace corvex::terminals {\nstruct Line { int a; };\n}\n"}, TABLE,
             ["src/cloud/x.hpp:2: cloud/ defines terminals::Line in terminals/'s namespace, and the table lists no such name for this header"]),
            ("a name listed, another not", {"cloud/x.hpp": "namespace corvex::terminals {\nint f(int);\nint g();\n}\n"},
             table("define cloud/x.hpp -> terminals f: the fixture's", defines=1),
             ["src/cloud/x.hpp:3: cloud/ defines terminals::g in terminals/'s namespace, and the table lists no such name for this header"]),
            ("a listed name gone", {"cloud/x.hpp": "namespace corvex::terminals {\nint f(int);\n}\n"},
             table("define cloud/x.hpp -> terminals f g: the fixture's", defines=1),
             ["the name terminals::g of cloud/x.hpp no longer occurs; remove it"]),
            ("more headers listed than the cap", {"cloud/x.hpp": "namespace corvex::terminals {\nint f(int);\n}\n",
                                                  "app/y.hpp": "namespace corvex::cloud {\nint f(int);\n}\n"},
             table("define cloud/x.hpp -> terminals f: a", "define app/y.hpp -> cloud f: b", defines=1),
             ["the table lists 2 `define` entries, more than its cap of 1"]),
            ("a module's own namespace, its folder's, comments and strings", {
                "cloud/x.hpp": "namespace corvex::cloud_stream {\nint f();\n}\nnamespace corvex::cloud { int g(); }\n"
                               "// namespace corvex::terminals { int h(); }\nconst char* s = \"namespace corvex::app { int k(); }\";\n"}, TABLE, []),
            ("a forward declaration of a lower folder's class", {**base_clock, "app/x.hpp": "namespace corvex::base {\nclass Clock;\n}\n"}, TABLE, []),
            ("a forward declaration of a higher folder's class", {**app_state, "base/x.hpp": "namespace corvex::app {\nstruct AppState;\n}\n"}, TABLE,
             ["src/base/x.hpp:2: base/ forward-declares app::AppState, a class of app/, and the table lists no such declaration"]),
            ("the same, listed", {**app_state, "base/x.hpp": "namespace corvex::app {\nstruct AppState;\n}\n"},
             table("declare base/x.hpp -> app::AppState: the fixture's", declares=1), []),
            ("a forward declaration of another folder's function, even a lower one's", {
                "base/judge.cpp": "namespace corvex::queen {\nbool judge(int x) { return x > 0; }\n}\n",
                "cloud/x.hpp": "namespace corvex::queen {\nbool judge(int x);\n}\n"}, TABLE,
             ["src/cloud/x.hpp:2: cloud/ forward-declares queen::judge, a function of base/, and the table lists no such declaration"]),
            ("a listed declaration gone", {}, table("declare base/x.hpp -> app::AppState: the fixture's", declares=1),
             ["the declaration app::AppState of base/x.hpp no longer occurs; remove it"]),
        ]
        for what, files, text, expected in cases:
            with self.subTest(what):
                faults = Tree({**KEPT, **files}, text).faults()
                self.assertEqual(len(faults), len(expected), faults)
                for fault, part in zip(faults, expected):
                    self.assertIn(part, fault)


def _where(tree, text, left_text):
    """The table line of the rule `never <left_text> -> ...` as the checker names it."""
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith(f"never {left_text} ->"):
            return f"{os.path.join(tree.src, 'layers.txt')}:{number}"
    raise AssertionError(left_text)


class Declarations(unittest.TestCase):
    def test_what_a_header_declares(self):
        cases = [
            ("class and function declarations", "namespace corvex::a {\nclass C;\nstruct S;\nenum class E : int;\nint f(int x);\n}\n",
             [("corvex::a", "class", "C", 2), ("corvex::a", "class", "S", 3), ("corvex::a", "class", "E", 4), ("corvex::a", "function", "f", 5)]),
            ("definitions, bodies holding braces in strings and comments",
             'namespace corvex::a {\nstruct S { std::string s = "}"; };\ninline int f() { /* } */ return 1; }\n'
             'template <typename T> T g(T t) { return t; }\nusing Map = std::map<int, int>;\ninline constexpr int kMax = 3;\nenum class K { x, y };\n}\n',
             [("corvex::a", "define", "S", 2), ("corvex::a", "define", "f", 3), ("corvex::a", "define", "g", 4),
              ("corvex::a", "define", "Map", 5), ("corvex::a", "define", "kMax", 6), ("corvex::a", "define", "K", 7)]),
            ("nested namespaces and what stands outside any", "int top();\nnamespace corvex {\nnamespace b { void h(); }\n}\n",
             [("corvex::b", "function", "h", 3)]),
            ("a raw string and a macro", '#define X(a) namespace a { int z(); }\nnamespace corvex::a {\nconst char* k = R"(namespace x { int y(); })";\n}\n',
             [("corvex::a", "define", "k", 3)]),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(namespaces.declarations(text), expected)


if __name__ == "__main__":
    unittest.main()
