#!/usr/bin/env python3
"""The command argument extractor on small trees: what it follows and what it refuses."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import command_args  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(__file__), "command_args.py")

# Handlers of the shapes the sources use: a lambda, a named function, a
# wrapper given a function, helpers `call` is handed to (in another file, two
# deep, a named local lambda), keys and names given to local lambdas, and
# reads in comments and strings that must not count.
TREE = {
    "a/commands.cpp": r'''
#include "a/helpers.hpp"
namespace corvex::a {
Result<Json> named(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    return Json(id);
}
void register_commands(command::Registry& registry) {
    registry.add("plain", [](command::Call& call) -> Result<Json> {
        // call.arg<std::string>("commented")
        TRY(auto list, call.arg<std::vector<std::pair<std::string, int>>>("list"));
        TRY(auto on, call.opt_arg<bool>("on"));
        TRY(auto raw, call.arg_as_written<Json>("raw"));
        const char* text = "call.arg<std::string>(\"quoted\")";
        const char32_t quote = U'\'';
        return Json(1'000);
    });
    registry.add("by_name", named);
    registry.add("wrapped", on_state(&wrapped_reads));
    registry.add("helped", [](command::Call& call) -> Result<Json> {
        TRY(auto args, Form::read(call));
        return Json(args.x);
    });
    auto pair_args = [](command::Call& call) -> Result<std::string> { return call.arg<std::string>("left"); };
    registry.add("local", [pair_args](command::Call& call) -> Result<Json> {
        TRY(auto left, pair_args(call));
        return Json(left);
    });
    auto flags = [&registry](const char* name, bool deep) {
        registry.add(name, [deep](command::Call& call) -> Result<Json> {
            auto flag = [&](std::string_view key) -> Status {
                TRY(auto v, call.opt_arg<bool>(key));
                return {};
            };
            TRY_VOID(flag("quiet"));
            TRY_VOID(flag("loud"));
            return Json(deep);
        });
    };
    flags("flags_one", true);
    flags("flags_two", false);
    registry.add("reads_nothing", [](command::Call&) -> Result<Json> { return Json(nullptr); });
}
}
''',
    "a/helpers.cpp": r'''
namespace corvex::a {
Result<Json> wrapped_reads(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto cols, call.arg<std::uint16_t>("cols"));
    return Json(cols);
}
namespace {
Result<std::string> deeper(const command::Call& call) { return call.arg<std::string>("deep"); }
}
Result<Form> Form::read(const command::Call& call) {
    Form f;
    TRY(f.x, call.opt_arg<std::uint64_t>("x"));
    TRY(f.d, deeper(call));
    return f;
}
}
''',
    "a/helpers.hpp": r'''
// A declaration only: the body is in helpers.cpp.
Result<Json> wrapped_reads(const pty::PtyManager& terminals, const command::Call& call);
''',
}


def write_tree(src, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
        with open(os.path.join(src, path), "w", encoding="utf-8") as f:
            f.write(text)


def extract(files):
    with tempfile.TemporaryDirectory() as src:
        write_tree(src, files)
        return command_args.Extractor(command_args.load(src)).commands()


def reads(command):
    return [(r["name"], r["type"], r["read"]) for r in command["reads"]]


class CommandArgs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.commands = extract(TREE)

    def test_every_registered_command_is_found_once(self):
        self.assertEqual(
            sorted(self.commands),
            ["by_name", "flags_one", "flags_two", "helped", "local", "plain", "reads_nothing", "wrapped"],
        )
        self.assertEqual(command_args.faults_of(self.commands, {}), [])

    def test_reads_are_followed_wherever_the_call_goes(self):
        cases = {
            "plain": [
                ("list", "std::vector<std::pair<std::string, int>>", "arg"),
                ("on", "bool", "opt_arg"),
                ("raw", "Json", "arg_as_written"),
            ],
            "by_name": [("id", "std::string", "arg")],
            "wrapped": [("cols", "std::uint16_t", "arg")],
            "helped": [("x", "std::uint64_t", "opt_arg"), ("deep", "std::string", "arg")],
            "local": [("left", "std::string", "arg")],
            "flags_one": [("quiet", "bool", "opt_arg"), ("loud", "bool", "opt_arg")],
            "flags_two": [("quiet", "bool", "opt_arg"), ("loud", "bool", "opt_arg")],
            "reads_nothing": [],
        }
        for name, expected in cases.items():
            with self.subTest(command=name):
                self.assertEqual(reads(self.commands[name]), expected)

    def test_a_call_handed_where_it_cannot_be_followed_is_a_fault_until_listed(self):
        files = dict(TREE)
        files["b/commands.cpp"] = r'''
void register_commands(command::Registry& registry) {
    registry.add("hidden", [](command::Call& call) -> Result<Json> { return elsewhere(call, 2); });
}
'''
        commands = extract(files)
        faults = command_args.faults_of(commands, {})
        self.assertEqual(len(faults), 1)
        self.assertIn("hidden (b/commands.cpp:3)", faults[0])
        self.assertIn("elsewhere", faults[0])
        self.assertEqual(command_args.faults_of(commands, {"hidden": "its reader is generated"}), [])

    def test_a_read_no_handler_reaches_fails_the_run(self):
        files = dict(TREE)
        # Registered through a table of function pointers the script does not follow.
        files["d.cpp"] = r'''
Result<Json> tabled(command::Call& call) {
    return call.arg<std::string>("unseen");
}
constexpr Entry kTable[] = {{"tabled", &tabled}};
'''
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            write_tree(src, files)
            run = subprocess.run([sys.executable, SCRIPT, src, os.path.join(d, "out.inc")], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn("d.cpp:3: an argument read that no command's handler reaches", run.stderr)

    def test_a_key_built_at_run_time_is_a_fault(self):
        files = {
            "c.cpp": r'''
void register_commands(command::Registry& registry) {
    registry.add("built", [](command::Call& call) -> Result<Json> {
        std::string key = "k" + std::to_string(2);
        return call.arg<std::string>(key);
    });
}
'''
        }
        faults = command_args.faults_of(extract(files), {})
        self.assertEqual(len(faults), 1)
        self.assertIn("a key built at run time (c.cpp:5)", faults[0])

    def test_a_listed_command_that_is_followed_or_gone_is_a_fault(self):
        faults = command_args.faults_of(self.commands, {"plain": "was hidden", "gone": "was removed"})
        self.assertEqual(
            faults,
            [
                "plain is listed as not followed, but every argument of it is found now",
                "gone is listed as not followed but is not registered",
            ],
        )

    def test_the_written_table_holds_each_read_and_the_commands_that_read_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            write_tree(src, TREE)
            out = os.path.join(d, "out", "command_args.inc")
            run = subprocess.run([sys.executable, SCRIPT, src, out], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(out, encoding="utf-8") as f:
                text = f.read()
            self.assertIn('{"helped", "deep", "std::string", "arg"},', text)
            self.assertIn('{"plain", "raw", "Json", "arg_as_written"},', text)
            self.assertIn('{"reads_nothing", "", "", ""},', text)
            with open(os.path.join(src, "b.cpp"), "w", encoding="utf-8") as f:
                f.write('void r(command::Registry& registry) { registry.add("x", [](command::Call& call) { return g(call); }); }')
            run = subprocess.run([sys.executable, SCRIPT, src, out], capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertIn("x (b.cpp:1): `call` handed to g", run.stderr)


if __name__ == "__main__":
    unittest.main()
