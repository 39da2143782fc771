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
cap slot {slots}
"""


def table(*lines, cycle=0, excepts=None, defines=0, declares=0, slots=None):
    """The small tree's layers with `lines` and the figures, the exceptions'
    and slots' caps counted from the lines unless given."""
    if excepts is None:
        excepts = 1 + sum(1 for line in lines if line.startswith("except "))
    if slots is None:
        slots = sum(1 for line in lines if line.startswith("slot "))
    return (LAYERS + "\n".join(lines) + "\n"
            + FIGURES.format(cycle=cycle, excepts=excepts, defines=defines, declares=declares, slots=slots))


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

    def faults(self, report=None, figures=None, extra=(), setters=()):
        return check_includes.check(self.src, os.path.join(self.src, "layers.txt"), report, figures, extra, setters)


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


# A slot of cloud/ that terminals/, later in the same layer, fills through
# app/'s wiring: an up-slot. terminals/ reaches app/ through KEPT's include, so
# the slot closes a loop of three folders where the includes alone close two.
SIGNER = {
    "cloud/signer.hpp": "namespace corvex::cloud {\nvoid set_signer(std::function<int(int)> sign);\n}\n",
    "cloud/signer.cpp": '#include "cloud/signer.hpp"\nnamespace corvex::cloud {\nnamespace {\n'
                        'Slot<std::function<int(int)>> g_signer{"cloud/signer", [](int) { return 0; }};\n}\n'
                        "void set_signer(std::function<int(int)> sign) { g_signer.fill(std::move(sign)); }\n}\n",
    "terminals/sign.hpp": "namespace corvex::terminals {\nint sign(int x);\n}\n",
    "app/wiring.cpp": '#include "cloud/signer.hpp"\n#include "terminals/sign.hpp"\nnamespace corvex::app {\n'
                      "void wire() {\n    cloud::set_signer(terminals::sign);\n}\n}\n",
}
SIGNER_LINE = "slot cloud/signer -> terminals: filled in app/wiring.cpp — the fixture's"


class Slots(unittest.TestCase):
    def test_a_listed_up_slot_passes_and_its_arrow_joins_the_loops(self):
        report, figures = [], {}
        tree = Tree({**KEPT, **SIGNER}, table(SIGNER_LINE, cycle=3))
        self.assertEqual(tree.faults(report, figures), [])
        self.assertEqual(report, [["app", "cloud", "terminals"]])
        self.assertEqual(figures["include_loop"], ["app", "terminals"])
        self.assertEqual(figures["slots"], [("cloud/signer", "up", "terminals", "app/wiring.cpp:5")])
        # Without the slot's arrow only the includes' loop is left.
        self.assertEqual(figures["without"], [(2, "cloud", "terminals")])
        self.assertEqual(figures["fills"], {"app/wiring.cpp": (0, 1)})

    def test_faults(self):
        gone = "slot cloud/gone -> terminals: filled in app/wiring.cpp — the fixture's"
        elsewhere = {"terminals/start.cpp": '#include "cloud/signer.hpp"\nnamespace corvex::terminals {\n'
                                            "void start() { cloud::set_signer(sign); }\n}\n"}
        misnamed = {"cloud/signer.cpp": SIGNER["cloud/signer.cpp"].replace('"cloud/signer"', '"terminals/signer"')}
        cases = [
            ("an unlisted up-slot", {}, table(cycle=3),
             ["src/cloud/signer.cpp:4: the slot cloud/signer is filled from terminals/ (src/app/wiring.cpp:5), which is "
              "not below cloud/, and the table lists no `slot cloud/signer -> terminals` line"]),
            ("a listed slot that no longer exists", {}, table(SIGNER_LINE, gone, cycle=3),
             ["the slot cloud/gone no longer exists; remove it"]),
            ("a cap above the list", {}, table(SIGNER_LINE, cycle=3, slots=2),
             ["the table lists 1 `slot` entries now; lower the cap from 2 to 1"]),
            ("a list above the cap", {}, table(SIGNER_LINE, cycle=3, slots=0),
             ["the table lists 1 `slot` entries, more than its cap of 0"]),
            ("a loop through a slot above the figure", {}, table(SIGNER_LINE, cycle=2),
             ["the largest loop of includes and slots runs through 3 folders, more than the 2 the table allows: "
              "app, cloud, terminals"]),
            ("another filler listed", {}, table(SIGNER_LINE.replace("-> terminals", "-> app"), cycle=3),
             ["the slot cloud/signer is filled from terminals/ (src/app/wiring.cpp:5), not from app/"]),
            ("another filling file listed", {}, table(SIGNER_LINE.replace("app/wiring.cpp", "app/agent_links.cpp"), cycle=3),
             ["the slot cloud/signer is filled in app/wiring.cpp, not in app/agent_links.cpp"]),
            ("a fill outside the wiring", elsewhere, table(SIGNER_LINE, cycle=3),
             ["src/terminals/start.cpp:3: fills the slot cloud/signer outside app/'s wiring"]),
            ("a slot filled nowhere", {"app/wiring.cpp": ""}, table(),
             ["src/cloud/signer.cpp:4: the slot cloud/signer is filled nowhere; app/wiring.cpp fills every slot"]),
            ("a name that is not its folder's", misnamed, table(cycle=3),
             ['src/cloud/signer.cpp:4: the slot "terminals/signer" sits in cloud/, so its name is "cloud/"',
              "the slot terminals/signer is filled from terminals/"]),
        ]
        for what, files, text, expected in cases:
            with self.subTest(what):
                faults = Tree({**KEPT, **SIGNER, **files}, text).faults()
                self.assertEqual(len(faults), len(expected), faults)
                for fault, part in zip(faults, expected):
                    self.assertIn(part, fault)

    def test_never_rules_hold_slots_whatever_the_table_lists(self):
        # A slot of the ground that cloud/'s code fills.
        ask = {
            "platform/ask.hpp": "namespace corvex::platform {\nvoid set_ask(std::function<int(int)> f);\n}\n",
            "platform/ask.cpp": 'namespace corvex::platform {\nSlot<std::function<int(int)>> g_ask{"platform/ask", [](int) { return 0; }};\n'
                                "void set_ask(std::function<int(int)> f) { g_ask.fill(std::move(f)); }\n}\n",
            "cloud/answer.hpp": "namespace corvex::cloud {\nint answer(int x);\n}\n",
            "app/wiring.cpp": '#include "platform/ask.hpp"\n#include "cloud/answer.hpp"\nnamespace corvex::app {\n'
                              "void wire() {\n    platform::set_ask(cloud::answer);\n}\n}\n",
        }
        line = "slot platform/ask -> cloud: filled in app/wiring.cpp — the fixture's"
        refused = "src/platform/ask.cpp:2: the slot platform/ask is filled from cloud/ (src/app/wiring.cpp:5), which the rule "
        cases = [
            ("a layer's rule, the slot listed", (line, "never ground -> middle top"), "ground", "middle top"),
            ("a layer's rule, the slot unlisted", ("never ground -> middle top",), "ground", "middle top"),
            ("a folder's own rule, naming the filler", (line, "never platform/ -> cloud/"), "platform/", "cloud/"),
            ("a rule that refuses other folders", (line, "never ground -> top"), None, None),
            ("a rule on another folder of the layer", (line, "never base/ -> middle"), None, None),
        ]
        for what, lines, left, right in cases:
            with self.subTest(what):
                text = table(*lines, slots=sum(1 for x in lines if x.startswith("slot ")))
                tree = Tree({**KEPT, **ask}, text)
                expected = [] if left is None else [
                    f"{refused}`never {left} -> {right}` ({_where(tree, text, left)}) refuses whatever the table says"]
                self.assertEqual(tree.faults(), expected)

    def test_each_never_rule_of_the_real_table_fails_on_a_slot_that_breaks_it(self):
        path = os.path.join(ROOT, "src", "layers.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        real = check_includes.read_table(path)
        for left, right, left_text, right_text, _ in real.never:
            # A slot of the lowest folder the rule holds down, filled from the
            # lowest it refuses, and listed too.
            source = min(left, key=real.rank.get)
            target = min(right, key=real.rank.get)
            with self.subTest(f"never {left_text} -> {right_text}"):
                files = {
                    f"{source}/breach.cpp": f"namespace corvex::{source} {{\n"
                                            f'Slot<std::function<int(int)>> g_breach{{"{source}/breach", [](int) {{ return 0; }}}};\n'
                                            "void set_breach(std::function<int(int)> f) { g_breach.fill(std::move(f)); }\n}\n",
                    f"{target}/breach_answer.hpp": f"namespace corvex::{target} {{\nint breach_answer(int x);\n}}\n",
                    "app/wiring.cpp": f"namespace corvex::app {{\nvoid wire() {{\n    {source}::set_breach({target}::breach_answer);\n}}\n}}\n",
                }
                listed = text + f"slot {source}/breach -> {target}: filled in app/wiring.cpp — listed, to no avail\n"
                tree = Tree(files, listed, folders=real.rank)
                faults = [f for f in tree.faults() if "breach" in f]
                self.assertEqual(faults, [f"src/{source}/breach.cpp:2: the slot {source}/breach is filled from {target}/ "
                                          f"(src/app/wiring.cpp:3), which the rule `never {left_text} -> {right_text}` "
                                          f"({_where(tree, text, left_text)}) refuses whatever the table says"])

    def test_a_slot_filled_from_below_its_owner_needs_no_line(self):
        # terminals/ owns the slot and cloud/, before it in the layer, fills it.
        down = {
            "terminals/hook.hpp": 'namespace corvex::terminals {\ninline Slot<std::function<void()>> g_hook{"terminals/hook", [] {}};\n}\n',
            "cloud/beat.hpp": "namespace corvex::cloud {\nvoid beat();\n}\n",
            "app/wiring.cpp": "namespace corvex::app {\nvoid wire() { terminals::g_hook.fill(cloud::beat); }\n}\n",
        }
        figures = {}
        self.assertEqual(Tree({**KEPT, **down}, table()).faults(figures=figures), [])
        self.assertEqual(figures["slots"], [("terminals/hook", "down", "cloud", "app/wiring.cpp:2")])
        listed = table("slot terminals/hook -> cloud: filled in app/wiring.cpp — the fixture's")
        faults = Tree({**KEPT, **down}, listed).faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("the slot terminals/hook is filled from cloud/ (src/app/wiring.cpp:2), below terminals/: it runs "
                      "down, so it needs no line; remove it", faults[0])

    def test_how_slots_and_their_fillers_are_read(self):
        beat = "cloud/beat.hpp", "namespace corvex::cloud {\nvoid beat();\n}\n"
        # The Orchestrator's names live in a namespace no folder is named for.
        queen = "terminals/queen.hpp", "namespace corvex::queen {\nint answer(int x);\n}\n"
        cases = [
            ("a slot in a header, filled directly, in parentheses",
             {"platform/tick.hpp": 'namespace corvex::platform {\ninline Slot<std::function<void()>> g_tick("platform/tick", [] {});\n}\n',
              beat[0]: beat[1], "app/wiring.cpp": "namespace corvex::app {\nvoid wire() {\n    platform::g_tick.fill(cloud::beat);\n}\n}\n"},
             [("platform/tick", "up", "cloud", "app/wiring.cpp:3")]),
            ("a function's static, reached through the function",
             {"platform/tick.cpp": "namespace corvex::platform {\nSlot<std::function<void()>>& ticks() {\n"
                                   '    static Slot<std::function<void()>> slot{"platform/ticks", [] {}};\n    return slot;\n}\n}\n',
              beat[0]: beat[1], "app/wiring.cpp": "namespace corvex::app {\nvoid wire() {\n    platform::ticks().fill([] { cloud::beat(); });\n}\n}\n"},
             [("platform/ticks", "up", "cloud", "app/wiring.cpp:3")]),
            ("a name of a module's own namespace, the highest named folder, and a comment",
             {"platform/ask.cpp": 'namespace corvex::platform {\n// Slot<int> g_old{"platform/old", 0};\n'
                                  'Slot<std::function<int(int)>> g_ask{"platform/ask", [](int) { return 0; }};\n'
                                  "void set_ask(std::function<int(int)> f) { g_ask.fill(std::move(f)); }\n}\n",
              "platform/ask.hpp": "namespace corvex::platform {\nvoid set_ask(std::function<int(int)> f);\n}\n",
              queen[0]: queen[1], beat[0]: beat[1],
              "app/wiring.cpp": "namespace corvex::app {\nvoid wire() {\n    platform::set_ask([](int x) {\n"
                                "        cloud::beat();\n        return queen::answer(x);\n    });\n}\n}\n"},
             [("platform/ask", "up", "terminals", "app/wiring.cpp:3")]),
            ("unqualified calls from within the namespace of the setter and of the filling function",
             {"platform/judge.cpp": "namespace corvex::judge {\nSlot<std::function<int(int)>> g_judge{\"platform/judge\", "
                                    "[](int) { return 0; }};\nvoid set_judge(std::function<int(int)> f) { g_judge.fill(f); }\n}\n",
              "platform/judge.hpp": "namespace corvex::judge {\nvoid set_judge(std::function<int(int)> f);\n}\n",
              "terminals/rule.hpp": "namespace corvex::judge {\nint rule(int x);\n}\n",
              "app/wiring.cpp": "namespace corvex::judge {\nvoid wire() {\n    set_judge([](int x) { return rule(x); });\n}\n}\n"},
             [("platform/judge", "up", "terminals", "app/wiring.cpp:3")]),
            ("a fill that names only the owner's own code",
             {"platform/tick.hpp": 'namespace corvex::platform {\ninline Slot<std::function<void()>> g_tick{"platform/tick", [] {}};\n'
                                   "void beat();\n}\n",
              "app/wiring.cpp": "namespace corvex::app {\nvoid wire() {\n    platform::g_tick.fill(platform::beat);\n}\n}\n"},
             [("platform/tick", "own", "platform", "app/wiring.cpp:3")]),
            ("two folders' private slots of one name, each filled through its own setter",
             {"platform/facts.cpp": "namespace corvex::platform {\nnamespace {\nSlot<std::function<int(int)>> g_facts{\"platform/facts\", "
                                    "[](int) { return 0; }};\n}\nvoid set_facts(std::function<int(int)> f) { g_facts.fill(f); }\n}\n",
              "platform/facts.hpp": "namespace corvex::platform {\nvoid set_facts(std::function<int(int)> f);\n}\n",
              "cloud/facts.cpp": "namespace corvex::cloud {\nnamespace {\nSlot<std::function<int(int)>> g_facts{\"cloud/facts\", "
                                 "[](int) { return 0; }};\n}\nvoid set_cloud_facts(std::function<int(int)> f) { g_facts.fill(f); }\n}\n",
              "cloud/facts.hpp": "namespace corvex::cloud {\nvoid set_cloud_facts(std::function<int(int)> f);\n}\n",
              "base/count.hpp": "namespace corvex::base {\nint count(int x);\n}\n",
              "terminals/sign.hpp": "namespace corvex::terminals {\nint sign(int x);\n}\n",
              "app/wiring.cpp": "namespace corvex::app {\nvoid wire() {\n    platform::set_facts(terminals::sign);\n"
                                "    cloud::set_cloud_facts(base::count);\n}\n}\n"},
             [("cloud/facts", "down", "base", "app/wiring.cpp:4"), ("platform/facts", "up", "terminals", "app/wiring.cpp:3")]),
            ("a lambda that names no folder is the wiring's own code",
             {"base/clock.hpp": 'namespace corvex::base {\ninline Slot<std::function<int()>> g_now{"base/now", [] { return 0; }};\n}\n',
              "app/wiring.cpp": "namespace corvex::app {\nint now();\nvoid wire() {\n    base::g_now.fill([] { return now() + 1; });\n}\n}\n"},
             [("base/now", "up", "app", "app/wiring.cpp:4")]),
            ("a helper of the wiring's unnamed namespace is read through to what it calls",
             {"platform/route.hpp": 'namespace corvex::platform {\ninline Slot<std::function<int()>> g_route{"platform/route", [] { return 0; }};\n}\n',
              "base/pid.hpp": "namespace corvex::base {\nint pid_of(int x);\n}\n",
              "cloud/routes.hpp": "namespace corvex::cloud {\nstd::function<int()> routes(std::function<int()> pid);\n}\n",
              "app/wiring.cpp": "namespace corvex::app {\nnamespace {\nint first() { return base::pid_of(1); }\nint pid() { return first(); }\n}\n"
                                "void wire() {\n    platform::g_route.fill(cloud::routes(pid));\n}\n}\n"},
             [("platform/route", "up", "cloud", "app/wiring.cpp:7")]),
            ("a helper that reaches app/'s own state is app/'s",
             {"platform/route.hpp": 'namespace corvex::platform {\ninline Slot<std::function<int()>> g_route{"platform/route", [] { return 0; }};\n}\n',
              "app/served.hpp": "namespace corvex::app {\nint served_pid();\n}\n",
              "app/wiring.cpp": "namespace corvex::app {\nnamespace {\nint pid() { return served_pid(); }\n}\n"
                                "void wire() {\n    platform::g_route.fill(pid);\n}\n}\n"},
             [("platform/route", "up", "app", "app/wiring.cpp:6")]),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                figures = {}
                Tree({**KEPT, **files}, table(cycle=9)).faults(figures=figures)
                self.assertEqual(figures["slots"], expected)

    def test_a_hand_written_setter_is_measured_as_a_slot(self):
        # Before the slot type: a global and its setter, filled from a module.
        files = {
            "cloud/old.hpp": "namespace corvex::cloud {\nvoid set_old(std::function<int(int)> f);\n}\n",
            "cloud/old.cpp": "namespace corvex::cloud {\nstd::function<int(int)> g_old;\n"
                             "void set_old(std::function<int(int)> f) { g_old = std::move(f); }\n}\n",
            "terminals/sign.cpp": '#include "cloud/old.hpp"\nnamespace corvex::terminals {\nint sign(int x) { return x; }\n'
                                  "void install() {\n    cloud::set_old(sign);\n}\n}\n",
            "app/entry.cpp": '#include "cloud/old.hpp"\n',
        }
        report, figures = [], {}
        Tree({**KEPT, **files}, table(cycle=3)).faults(report, figures, setters=[("cloud", "set_old")])
        self.assertEqual(figures["by_hand"], [("cloud/set_old", ["terminals"], ["terminals/sign.cpp:5"])])
        self.assertEqual(report, [["app", "cloud", "terminals"]])

    def test_arrows_given_from_outside_join_the_loops(self):
        # The hand-written setters of an older tree, measured the same way.
        report = []
        faults = Tree(KEPT, table(cycle=0)).faults(report, extra=[("app", "terminals")])
        self.assertEqual(report, [["app", "terminals"]])
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("runs through 2 folders, more than the 0 the table allows: app, terminals", faults[0])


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
            ("a return type holding parentheses, and a template's own arguments",
             "namespace corvex::a {\nstd::function<void()> relayed(int x) { return {}; }\nstd::map<int, std::function<int(int)>> table();\n"
             "template <typename T> std::vector<T> all(T t);\n}\n",
             [("corvex::a", "define", "relayed", 2), ("corvex::a", "function", "table", 3), ("corvex::a", "function", "all", 4)]),
            ("a raw string and a macro", '#define X(a) namespace a { int z(); }\nnamespace corvex::a {\nconst char* k = R"(namespace x { int y(); })";\n}\n',
             [("corvex::a", "define", "k", 3)]),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(namespaces.declarations(text), expected)


if __name__ == "__main__":
    unittest.main()
