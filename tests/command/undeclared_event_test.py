#!/usr/bin/env python3
"""An emit names its event as text, held to the declarations while compiling:
a declared name builds, a misspelt one does not, and the error says why.

    undeclared_event_test.py CXX SRC_DIR GENERATED_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

CXX, SRC, GENERATED = sys.argv[1:4] if len(sys.argv) >= 4 else ("", "", "")

SNIPPET = """#include "command/event.hpp"
void take(corvex::command::Event);
void emit_one() {{ take("{name}"); }}
"""


def compile_with(name: str) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "emit.cpp")
        with open(path, "w") as fh:
            fh.write(SNIPPET.format(name=name))
        return subprocess.run([CXX, "-std=c++23", "-fsyntax-only", "-I", SRC, "-I", GENERATED, path],
                              capture_output=True, text=True)


class UndeclaredEvent(unittest.TestCase):
    def test_a_declared_event_builds(self):
        made = compile_with("agent-event")
        self.assertEqual(made.returncode, 0, made.stderr)

    def test_a_misspelt_event_does_not(self):
        for name in ("agent-evnt", "Agent-Event", "agent-event "):
            with self.subTest(name):
                made = compile_with(name)
                self.assertNotEqual(made.returncode, 0)
                self.assertIn("the_event_is_not_declared_in_commands_decl", made.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
