#!/usr/bin/env python3
"""The benchmark checker's verdicts: records held to their budgets, what a
missing or broken figure gives, how rounds are read back and summed, the
native table's rows, and the exit status."""
import importlib.machinery
import importlib.util
import json
import os
import shutil
import tempfile
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "bench_check")
_loader = importlib.machinery.SourceFileLoader("bench_check", SCRIPT)
bc = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_check", _loader))
_loader.exec_module(bc)


def budget(words):
    found = [b for b in bc.PAGE_BUDGETS + bc.START_BUDGETS if b.words.startswith(words)]
    assert len(found) == 1, f"{words!r} names {len(found)} budgets"
    return found[0]


FLOOD = {
    "sameSpan": {"workspaceFps": 54.0, "floorFps": 60.0},
    "workspace": {"maxGapMs": 40, "mibPerS": 80.0},
    "floor": {"maxGapMs": 40, "mibPerS": 100.0},
    "webProcessMiB": {"growthWorkspace": 128, "growthFloor": 90},
}
TYPING = {
    "streaming8Hidden": {"median": 30.0, "p99": 120.0, "keys": 300},
    "floorQuiet": {"median": 20.0, "p99": 50.0, "keys": 300},
    "streams": {"quietMiBPerS": 14.0, "typingMiBPerS": 7.0},
}


def change(record, path, value):
    """A copy of `record` with the value at `path` replaced (None: removed)."""
    out = json.loads(json.dumps(record))
    node = out
    for key in path[:-1]:
        node = node[key]
    if value is None:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return out


class Verdicts(unittest.TestCase):
    def test_records_against_their_budgets(self):
        # (budget, record, verdict, what the reason must say)
        cases = [
            # At the limit is within it, for at-most and at-least budgets alike.
            ("terminal flood: frames", FLOOD, bc.MET, ""),
            ("terminal flood: frames", change(FLOOD, ("sameSpan", "workspaceFps"), 53.9), bc.NOT_MET, ""),
            ("terminal flood: longest", FLOOD, bc.MET, ""),
            ("terminal flood: longest", change(FLOOD, ("workspace", "maxGapMs"), 41), bc.NOT_MET, ""),
            ("terminal flood: throughput", FLOOD, bc.MET, ""),
            ("terminal flood: throughput", change(FLOOD, ("workspace", "mibPerS"), 79.0), bc.NOT_MET, ""),
            ("terminal flood: web", FLOOD, bc.MET, ""),
            ("terminal flood: web", change(FLOOD, ("webProcessMiB", "growthWorkspace"), 129), bc.NOT_MET, ""),
            # A budget on the figure itself still holds without its floor.
            ("terminal flood: web", change(FLOOD, ("webProcessMiB", "growthFloor"), None), bc.MET, ""),
            # A ratio without its floor, or over a floor of 0, is no verdict.
            ("terminal flood: frames", change(FLOOD, ("sameSpan", "floorFps"), None), bc.COULD_NOT_RUN, "sameSpan.floorFps"),
            ("terminal flood: longest", change(FLOOD, ("floor", "maxGapMs"), 0), bc.COULD_NOT_RUN, "floor is 0"),
            # A figure missing, null (NaN in the page) or not a number.
            ("terminal flood: throughput", change(FLOOD, ("workspace", "mibPerS"), None), bc.COULD_NOT_RUN, "no workspace.mibPerS"),
            ("terminal flood: throughput", change(FLOOD, ("workspace",), None), bc.COULD_NOT_RUN, "no workspace.mibPerS"),
            ("terminal flood: throughput", change(FLOOD, ("workspace", "mibPerS"), "fast"), bc.COULD_NOT_RUN, "not a number"),
            ("terminal flood: frames", json.loads(json.dumps(FLOOD).replace("54.0", "null")), bc.COULD_NOT_RUN, "null"),
            ("terminal flood: frames", change(FLOOD, ("sameSpan", "workspaceFps"), True), bc.COULD_NOT_RUN, "not a number"),
            # Typing: relative to the quiet floor and in milliseconds.
            ("typing, 8 hidden sessions streaming: key to echo median <= 1.5x", TYPING, bc.MET, ""),
            ("typing, 8 hidden sessions streaming: key to echo median <= 1.5x", change(TYPING, ("streaming8Hidden", "median"), 31), bc.NOT_MET, ""),
            ("typing, 8 hidden sessions streaming: key to echo p99 <= 2.5x", TYPING, bc.MET, ""),
            ("typing, 8 hidden sessions streaming: key to echo p99 <= 2.5x", change(TYPING, ("streaming8Hidden", "p99"), 126), bc.NOT_MET, ""),
            ("typing, 8 hidden sessions streaming: key to echo p99 <= 150", change(TYPING, ("floorQuiet", "p99"), 70), bc.MET, ""),
            ("typing, 8 hidden sessions streaming: key to echo p99 <= 150", change(TYPING, ("streaming8Hidden", "p99"), 151), bc.NOT_MET, ""),
            ("typing, 8 hidden sessions streaming: key to echo median <= 50", change(TYPING, ("streaming8Hidden", "median"), 51), bc.NOT_MET, ""),
            # A p99 over too few keys is their largest: no p99 at all.
            ("typing, 8 hidden sessions streaming: key to echo p99 <= 150", change(TYPING, ("streaming8Hidden", "keys"), 60), bc.COULD_NOT_RUN, "only 60 keys"),
            ("typing, 8 hidden sessions streaming: key to echo p99 <= 2.5x", change(TYPING, ("floorQuiet", "keys"), 60), bc.COULD_NOT_RUN, "floorQuiet"),
            ("typing: the streams", TYPING, bc.MET, ""),
            ("typing: the streams", change(TYPING, ("streams", "typingMiBPerS"), 6.9), bc.NOT_MET, ""),
            ("typing: the streams", change(TYPING, ("streams",), None), bc.COULD_NOT_RUN, "streams.typingMiBPerS"),
            # Frame time is the inverse of the rate; no second frame is an endless one.
            ("sidebar: 500 sessions' frame time", {"n500": {"fps": 50}, "n20": {"fps": 60}}, bc.MET, ""),
            ("sidebar: 500 sessions' frame time", {"n500": {"fps": 49.9}, "n20": {"fps": 60}}, bc.NOT_MET, ""),
            ("sidebar: 500 sessions' frame time", {"n500": {"fps": 0}, "n20": {"fps": 60}}, bc.NOT_MET, ""),
            ("sidebar: 500 sessions' frame time", {"n500": {"fps": 60}, "n20": {"fps": 0}}, bc.COULD_NOT_RUN, "floor"),
            # Keys with spaces, as the chat bench writes them.
            ("chat: 10,000 messages' (5,000 turns) p95 frame gap while scrolled", {"results": {"scroll 10000": {"p95": 20.1}, "scroll 100": {"p95": 16.7}}}, bc.NOT_MET, ""),
            ("chat: 10,000 messages' (5,000 turns) p95 frame gap while scrolled", {"results": {"scroll 10000": {"p95": 20.0}, "scroll 100": {"p95": 16.7}}}, bc.MET, ""),
            ("chat: 10,000 messages sent at once", {"results": {"open 10000": {"task": 50.0}, "open 100": {"task": 20.0}}}, bc.MET, ""),
            ("chat: 10,000 messages sent at once", {"results": {"open 10000": {"task": 51.0}, "open 100": {"task": 20.0}}}, bc.NOT_MET, ""),
            # 15 MB is decimal: 14.4 MiB is over it.
            ("memory: <= 15 MB per live", {"cols150": {"perTerminalMiB": 14.3, "floorPerXtermMiB": 9}}, bc.MET, ""),
            ("memory: <= 15 MB per live", {"cols150": {"perTerminalMiB": 14.4, "floorPerXtermMiB": 9}}, bc.NOT_MET, ""),
            ("memory: <= 15 MB for a live terminal scrolled to its top and back", {"cols150": {"perTerminalMiB": 12.0, "floorPerXtermMiB": 9, "backDown": {"extraMiB": 2.3}}}, bc.MET, ""),
            ("memory: <= 15 MB for a live terminal scrolled to its top and back", {"cols150": {"perTerminalMiB": 12.0, "floorPerXtermMiB": 9, "backDown": {"extraMiB": 2.4}}}, bc.NOT_MET, ""),
            # Scrolled to its top: the whole scrollback's cost, shown with no verdict.
            ("memory: a live terminal scrolled", {"cols150": {"perTerminalMiB": 14.0, "floorPerXtermMiB": 9, "grownToTop": {"extraMiB": 11.5}}}, bc.NO_TARGET, ""),
            ("memory: a live terminal scrolled", {"cols150": {"perTerminalMiB": 14.0}}, bc.COULD_NOT_RUN, "grownToTop"),
            # The absolute flood figures hold whatever the floor did.
            ("terminal flood: >= 30", change(change(FLOOD, ("workspace", "fps"), 30.0), ("floor", "fps"), 20.0), bc.MET, ""),
            ("terminal flood: >= 30", change(change(FLOOD, ("workspace", "fps"), 29.9), ("floor", "fps"), 20.0), bc.NOT_MET, ""),
            ("terminal flood: no frame gap", change(FLOOD, ("floor", "maxGapMs"), 117), bc.MET, ""),
            ("terminal flood: no frame gap", change(change(FLOOD, ("workspace", "maxGapMs"), 101), ("floor", "maxGapMs"), 117), bc.NOT_MET, ""),
            ("at rest, five shells, window unfocused", {"fiveShellsUnfocused": {"totalPct": 0.21}, "floorNoSession": {"totalPct": 0.1}}, bc.NOT_MET, ""),
            ("at rest after one scroll", {"fiveShellsFocusedAfterScroll": {"totalPct": 0.51}, "floorNoSession": {"totalPct": 0.1}}, bc.NOT_MET, ""),
            ("at rest after one scroll", {"fiveShellsFocusedAfterScroll": {"totalPct": 0.3}}, bc.MET, ""),
            ("review: the largest diff's longest task while it scrolls", {"big": {"diff": {"scrollLongestTaskMs": 50}}}, bc.MET, ""),
            ("start: exec", {"BM_ExecToFirstFrame": {"app_median_ms": 880, "bare_median_ms": 800}}, bc.MET, ""),
            ("start: exec", {"BM_ExecToFirstFrame": {"app_median_ms": 881, "bare_median_ms": 800}}, bc.NOT_MET, ""),
            ("start: script", {"BM_ScriptBeforeFirstFrame": {"gzip_kb": 150.5}}, bc.NOT_MET, ""),
        ]
        for words, record, verdict, reason in cases:
            with self.subTest(words=words, record=record):
                row = bc.judge(budget(words), record)
                self.assertEqual(row.verdict, verdict, row.reason)
                self.assertIn(reason, row.reason)
                if verdict == bc.COULD_NOT_RUN:
                    self.assertTrue(row.reason)

    def test_a_round_without_a_record_could_not_run_and_says_why(self):
        row = bc.judge(budget("terminal flood: frames"), None, "terminal-flood ended with status 1: Error: no window")
        self.assertEqual(row.verdict, bc.COULD_NOT_RUN)
        self.assertEqual(row.reason, "terminal-flood ended with status 1: Error: no window")
        self.assertIsNone(row.figure)

    def test_every_page_budget_names_a_benchmark_whose_records_are_read(self):
        for b in bc.PAGE_BUDGETS:
            self.assertIn(b.bench, bc.RECORD_NAMES, b.words)
            with open(os.path.join(bc.ROOT, "web", "bench", f"{b.bench}.bench.ts"), encoding="utf-8") as f:
                self.assertIn(f'record("{bc.RECORD_NAMES[b.bench]}"', f.read(), b.bench)


class Records(unittest.TestCase):
    def test_rounds_are_read_by_their_run_and_only_those_asked_for(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "typing.jsonl")
            with open(path, "w") as f:
                f.write(json.dumps({"run": 2, "x": "second"}) + "\n")
                f.write("{not json\n")
                f.write(json.dumps({"run": 1, "x": "first"}) + "\n")
                f.write(json.dumps({"run": 1, "x": "again"}) + "\n")
                f.write(json.dumps({"run": 4, "x": "past the rounds"}) + "\n")
            got = bc.read_records(path, 3)
            self.assertEqual({n: r["x"] for n, r in got.items()}, {1: "first", 2: "second"})
            self.assertEqual(bc.read_records(os.path.join(d, "none.jsonl"), 3), {})

    def test_a_bench_that_stops_early_leaves_its_later_rounds_unjudged(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "bench"))
            with open(os.path.join(d, "bench", "typing.jsonl"), "w") as f:
                f.write(json.dumps({"run": 1, **TYPING}) + "\n")
            build = os.path.join(d, "build")
            os.makedirs(build)
            fake = os.path.join(build, "corvex-workspace")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(fake, 0o755)
            # "npx" here stands for the bench: it fails after its first round.
            bin_dir = os.path.join(d, "bin")
            os.makedirs(bin_dir)
            with open(os.path.join(bin_dir, "npx"), "w") as f:
                # As vitest writes a failure: coloured, between rules and a stack.
                f.write("#!/bin/sh\nprintf '\\033[31m\\342\\216\\257\\342\\216\\257\\033[39m\\n"
                        "\\033[31m\\033[1mTimeoutError\\033[22m: the echo: not so within 10000 ms\\033[39m\\n"
                        "    at waitFor e2e/harness/app.ts:173:39\\n Test Files  1 failed (1)\\n' >&2\nexit 1\n")
            os.chmod(os.path.join(bin_dir, "npx"), 0o755)
            args = types.SimpleNamespace(build=build, rounds=2, cpus="")
            path = os.environ["PATH"]
            os.environ["PATH"] = bin_dir + os.pathsep + path
            try:
                records, why = bc.page_rounds("typing", args, d)
            finally:
                os.environ["PATH"] = path
            self.assertEqual(list(records), [1])
            self.assertEqual(why, "typing ended with status 1: TimeoutError: the echo: not so within 10000 ms")
            rows = [bc.judge(b, records.get(2), why) for b in bc.PAGE_BUDGETS if b.bench == "typing"]
            self.assertTrue(rows and all(r.verdict == bc.COULD_NOT_RUN for r in rows))

    def test_no_built_program_or_no_runner_is_no_run(self):
        with tempfile.TemporaryDirectory() as d:
            args = types.SimpleNamespace(build=d, rounds=1, cpus="")
            records, why = bc.page_rounds("typing", args, d)
            self.assertEqual((records, why), ({}, f"{d}/corvex-workspace is not built"))
            with open(os.path.join(d, "corvex-workspace"), "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(os.path.join(d, "corvex-workspace"), 0o755)
            path = os.environ["PATH"]
            os.environ["PATH"] = os.path.join(d, "nothing")
            try:
                records, why = bc.page_rounds("typing", args, d)
            finally:
                os.environ["PATH"] = path
            self.assertEqual(records, {})
            self.assertTrue(why.startswith("npx could not start"), why)


def fake_table(results, build, built=("git_status_bench", "host_sync_bench", "transcript_bench")):
    """A bench_table with two programs, those `built` present in `build`:
    `results` maps each to what its run gives (a dict of benchmarks, None for
    a host it lacks, or an exception)."""
    for name in built:
        with open(os.path.join(build, name), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(build, name), 0o755)

    def run(bench, needs_host=False):
        got = results[bench]
        if isinstance(got, BaseException):
            raise got
        return got

    def pick(found, prefix):
        for name, entry in found.items():
            if name.startswith(prefix):
                return entry
        raise SystemExit(f"no benchmark named {prefix}*")

    return types.SimpleNamespace(BUILD=build, run=run, ROWS=[
        ("git_status_bench", False, [
            ("overview status step / raw git status, timed in turns (medians)", "ratio",
             lambda f: pick(f, "BM_Step")["real_time"] / pick(f, "BM_Raw")["real_time"]),
            ("a row with no target", "ratio", lambda f: pick(f, "BM_Step")["real_time"]),
            ("a row whose benchmark is gone", "ratio", lambda f: pick(f, "BM_Gone")["real_time"]),
        ]),
        ("host_sync_bench", True, [
            ("host sync tick / bare scan script", "ratio", lambda f: 1.0),
        ]),
        ("transcript_bench", False, [
            ("transcript reader", "MB/s", lambda f: pick(f, "BM_Read")["mb_s"]),
            ("  floor: simdjson, same bytes", "MB/s", lambda f: pick(f, "BM_Floor")["mb_s"]),
        ]),
    ])


class Native(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.build)

    def verdicts(self, rows):
        return {r.words.split(" <=")[0]: (r.verdict, r.reason) for r in rows}

    def test_rows_are_held_to_their_stated_targets(self):
        for step, verdict in ((1.05, bc.MET), (1.06, bc.NOT_MET)):
            table = fake_table({"git_status_bench": {"BM_Step": {"real_time": step}, "BM_Raw": {"real_time": 1.0}},
                                "host_sync_bench": None}, self.build)
            got = self.verdicts(bc.native_round(table, ["git_status_bench", "host_sync_bench"]))
            self.assertEqual(got["overview status step / raw git status, timed in turns (medians)"][0], verdict)
            self.assertEqual(got["a row with no target"][0], bc.NO_TARGET)
            self.assertEqual(got["a row whose benchmark is gone"], (bc.COULD_NOT_RUN, "git_status_bench: no benchmark named BM_Gone*"))
            self.assertEqual(got["host sync tick / bare scan script"], (bc.SKIPPED, "no CORVEX_BENCH_HOST"))

    def test_a_floor_row_is_printed_beside_the_row_it_is_the_floor_of(self):
        for rate, verdict in ((200.0, bc.MET), (199.0, bc.NOT_MET)):
            table = fake_table({"transcript_bench": {"BM_Read": {"mb_s": rate}, "BM_Floor": {"mb_s": 400.0}}}, self.build)
            rows = bc.native_round(table, ["transcript_bench"])
            self.assertEqual([(r.words, r.verdict, r.figure, r.floor, r.ratio) for r in rows],
                             [("transcript reader >= 200 MB/s", verdict, rate, 400.0, rate / 400.0)])

    def test_a_program_that_fails_leaves_all_its_rows_unjudged(self):
        table = fake_table({"git_status_bench": SystemExit("git_status_bench failed:\nfatal: not a git repository"),
                            "host_sync_bench": OSError("host_sync_bench: Exec format error")}, self.build)
        rows = bc.native_round(table, ["git_status_bench", "host_sync_bench"])
        self.assertEqual(len(rows), 4)
        for r in rows:
            self.assertEqual(r.verdict, bc.COULD_NOT_RUN)
            self.assertIsNone(r.figure)
        self.assertIn("not a git repository", rows[0].reason)
        self.assertIn("host_sync_bench", rows[3].reason)

    def test_only_the_chosen_programs_run(self):
        table = fake_table({"git_status_bench": AssertionError("not chosen"), "host_sync_bench": None}, self.build)
        rows = bc.native_round(table, ["host_sync_bench"])
        self.assertEqual([r.verdict for r in rows], [bc.SKIPPED])

    def test_a_program_not_built_is_named(self):
        table = fake_table({"git_status_bench": AssertionError("not run")}, self.build, built=())
        rows = bc.native_round(table, ["git_status_bench"])
        self.assertEqual([r.verdict for r in rows], [bc.COULD_NOT_RUN] * 3)
        self.assertIn(os.path.join(self.build, "git_status_bench") + " is not built", rows[0].reason)

    def test_the_web_process_peak_is_judged_over_the_fresh_window(self):
        # Over a warm idle the 1 GiB stream passed; over the window before any
        # stream it did not.
        real = bc.load_bench_table()
        with open(os.path.join(self.build, "terminal_page_bench"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(self.build, "terminal_page_bench"), 0o755)
        memory = lambda warm, fresh: {"peak_web+MiB": warm, "peak_web+fresh_MiB": fresh, "peak_main+MiB": 10, "main+MiB@1s": 5}
        found = {"BM_TerminalToPage/64": {"page/bare_%": 50.0}, "BM_TerminalToPageMemory/4/": memory(90, 114), "BM_TerminalToPageMemory/16/": memory(100, 139)}
        table = types.SimpleNamespace(BUILD=self.build, run=lambda bench, needs_host=False: found,
                                      ROWS=[r for r in real.ROWS if r[0] == "terminal_page_bench"])
        got = self.verdicts(bc.native_round(table, ["terminal_page_bench"]))
        self.assertEqual(got["web process peak above the fresh window, 256 MiB"][0], bc.MET)
        self.assertEqual(got["web process peak above the fresh window, 1 GiB"][0], bc.NOT_MET)
        self.assertEqual(got["web process peak above idle, 1 GiB"][0], bc.NO_TARGET)

    def test_the_real_table_loads_and_its_targets_name_its_rows(self):
        table = bc.load_bench_table()
        names = {name for _, _, specs in table.ROWS for name, _, _ in specs}
        self.assertLessEqual(set(bc.NATIVE_TARGETS), names)


class Load(unittest.TestCase):
    def test_a_row_says_at_rest_only_when_its_cores_were_before_and_after(self):
        load = lambda before, after, load1=7.5: {"load": {"before": {"cpus": "2-5", "busyPct": before, "load1": load1},
                                               "after": {"cpus": "2-5", "busyPct": after, "load1": 8.0}}}
        cases = [
            (load(1.0, 5.0, 4.0), "load 4.0, cores 2-5 1 % busy before, 5 % after: at rest"),
            # Quiet cores on a machine busy elsewhere are not a machine at rest.
            (load(1.0, 5.0), "load 7.5, cores 2-5 1 % busy before, 5 % after: its cores quiet, the machine not at rest"),
            (load(5.1, 0.0), "load 7.5, cores 2-5 5 % busy before, 0 % after: not at rest"),
            (load(0.0, 30.0, 1.0), "load 1.0, cores 2-5 0 % busy before, 30 % after: not at rest"),
            # A record that does not say is not called at rest.
            ({}, ""),
            ({"load": {"before": {"cpus": "2-5", "busyPct": None, "load1": 1.0}, "after": {"busyPct": 0}}}, ""),
        ]
        for extra, words in cases:
            with self.subTest(extra=extra):
                self.assertEqual(bc.judge(budget("terminal flood: throughput"), {**FLOOD, **extra}).load, words)

    def test_a_native_program_waits_for_its_cores_to_rest_and_its_rows_say_the_load(self):
        build = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, build)
        # Busy shares as the cores give them, one a reading: busy twice, then at rest.
        readings = iter([40.0, 20.0, 2.0, 3.0])
        watch = bc.CoreWatch({2, 3}, "2-3", busy=lambda cores: next(readings), wait_s=60)
        table = fake_table({"transcript_bench": {"BM_Read": {"mb_s": 300.0}, "BM_Floor": {"mb_s": 400.0}}}, build)
        rows = bc.native_round(table, ["transcript_bench"], watch)
        self.assertEqual(len(rows), 1)
        self.assertRegex(rows[0].load, r"^load [0-9.]+, cores 2-3 2 % busy before, 3 % after: (at rest|its cores quiet, the machine not at rest)$")
        # One that never comes to rest runs once the wait is over, and says so.
        watch = bc.CoreWatch({2, 3}, "2-3", busy=lambda cores: 50.0, wait_s=0)
        rows = bc.native_round(table, ["transcript_bench"], watch)
        self.assertTrue(rows[0].load.endswith("50 % busy before, 50 % after: not at rest"), rows[0].load)


class Summary(unittest.TestCase):
    def test_rounds_are_summed_per_budget_and_the_status_follows_the_worst(self):
        row = lambda words, verdict: bc.Row(words, verdict)
        rounds = [
            [row("a", bc.MET), row("b", bc.MET), row("c", bc.SKIPPED), row("d", bc.NO_TARGET)],
            [row("a", bc.NOT_MET), row("b", bc.MET), row("c", bc.SKIPPED), row("d", bc.NO_TARGET)],
            [row("a", bc.COULD_NOT_RUN), row("b", bc.MET), row("c", bc.SKIPPED), row("d", bc.NO_TARGET)],
        ]
        self.assertEqual(bc.summary(rounds), [
            ("a", "met in 1 of 3 rounds, not met in 1, could not run in 1"),
            ("b", "met in 3 of 3 rounds"),
            ("c", "skipped"),
            ("d", "no stated target (3 rounds)"),
        ])
        cases = [
            ([[row("a", bc.MET), row("c", bc.SKIPPED), row("d", bc.NO_TARGET)]], 0),
            ([[row("a", bc.MET)], [row("a", bc.NOT_MET)]], 1),
            ([[row("a", bc.NOT_MET)], [row("a", bc.COULD_NOT_RUN)]], 2),
            ([[row("a", bc.COULD_NOT_RUN)]], 2),
        ]
        for rounds, code in cases:
            with self.subTest(rounds=rounds):
                self.assertEqual(bc.exit_code(rounds), code)

    def test_cpu_lists_read_as_taskset_reads_them(self):
        self.assertEqual(bc.cpu_list("10-13"), {10, 11, 12, 13})
        self.assertEqual(bc.cpu_list("0,2,4-5"), {0, 2, 4, 5})
        with self.assertRaises(ValueError):
            bc.cpu_list("ten")


if __name__ == "__main__":
    unittest.main()
