#!/usr/bin/env python3
"""The include rule's checker on small trees: what it lets through and what it refuses."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import check_includes  # noqa: E402

TABLE = """
layer ground: base platform
layer middle: cloud terminals
layer top: app
except terminals -> app: the start list is still kept in the application state
"""


class Tree:
    def __init__(self, files, table=TABLE):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, "src")
        for folder in ("base", "platform", "cloud", "terminals", "app"):
            os.makedirs(os.path.join(self.src, folder))
        for path, text in files.items():
            with open(os.path.join(self.src, path), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(self.src, "layers.txt"), "w", encoding="utf-8") as f:
            f.write(table)

    def faults(self):
        return check_includes.check(self.src, os.path.join(self.src, "layers.txt"))


KEPT = {"terminals/pty.cpp": '#include "app/app_state.hpp"\n'}


class CheckIncludes(unittest.TestCase):
    def test_includes_that_keep_the_layers_pass(self):
        files = dict(KEPT)
        files["app/entry.cpp"] = '#include "terminals/pty.hpp"\n#include "base/error.hpp"\n#include <vector>\n'
        files["platform/run.cpp"] = '#include "base/error.hpp"\n#include "platform/run.hpp"\n'
        files["cloud/x.hpp"] = '  #  include "base/json.hpp"\n'
        self.assertEqual(Tree(files).faults(), [])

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
        self.assertIn("the exception terminals -> app no longer occurs", faults[0])

    def test_a_folder_without_a_layer_is_a_fault(self):
        tree = Tree(KEPT)
        os.makedirs(os.path.join(tree.src, "newcomer"))
        self.assertEqual(tree.faults(), [f"{os.path.join(tree.src, 'layers.txt')}: the folder newcomer/ has no layer"])

    def test_a_line_the_table_does_not_know_is_a_fault(self):
        faults = Tree(KEPT, TABLE + "allow cloud -> app\n").faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("neither a layer nor an exception", faults[0])


if __name__ == "__main__":
    unittest.main()
