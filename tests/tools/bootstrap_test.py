#!/usr/bin/env python3
"""What scripts/bootstrap builds for each command: "run" only the app's
targets (the tests, fuzz targets and tools wait for "test"), "test" the
whole tree, the benchmarks beside the suite. The script runs on a copy of itself with
cmake, ctest, npm, dpkg-query and dbus-run-session replaced by programs
that write down how they were called."""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "bootstrap")

# One write a call: the benchmarks' build runs beside ctest, and two
# recorders that wrote word by word mixed their lines on a loaded machine.
RECORDER = """#!/bin/sh
line="$(basename "$0")"
for a in "$@"; do line="$line $a"; done
printf '%s\\n' "$line" >> "$CALLS"
"""
FAKES = {
    "cmake": RECORDER,
    "ctest": RECORDER,
    "npm": RECORDER,
    "dbus-run-session": RECORDER,
    "cpack": RECORDER,
    # Every package reads as installed: nothing is fetched.
    "dpkg-query": "#!/bin/sh\nprintf 'install ok installed'\n",
}


# A cmake whose build of the benchmarks fails (everything else is recorded).
FAILS_ON_BENCHMARKS = RECORDER + """case "$*" in *corvex_benchmarks*) echo "a benchmark does not compile"; exit 1;; esac
"""


def calls_of(command, replaced=None, env_extra=None):
    """The programs the bootstrap called for `command`, one list of words each."""
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "scripts"))
        os.makedirs(os.path.join(tree, "tests", "peers"))
        shutil.copy(SCRIPT, os.path.join(tree, "scripts", "bootstrap"))
        with open(os.path.join(tree, "tests", "peers", "package-lock.json"), "w") as f:
            f.write("{}\n")
        os.makedirs(os.path.join(tree, "tests", "peers", "node_modules"))
        fakes = os.path.join(tmp, "bin")
        os.makedirs(fakes)
        for name, body in {**FAKES, **(replaced or {})}.items():
            path = os.path.join(fakes, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, stat.S_IRWXU)
        calls = os.path.join(tmp, "calls")
        # CI's own settings (the sanitizer build beside the suite) stay out.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("CORVEX_SANITIZE")}
        env.update(PATH=f"{fakes}:/usr/bin:/bin", CALLS=calls, HOME=tmp, **(env_extra or {}))
        ran = subprocess.run(["bash", os.path.join(tree, "scripts", "bootstrap"), command], env=env,
                             capture_output=True, text=True, timeout=60)
        if ran.returncode != 0:
            raise AssertionError(f"bootstrap {command} failed ({ran.returncode}): {ran.stderr}")
        with open(calls) as f:
            return [line.split() for line in f.read().splitlines()]


def builds(calls):
    return [c for c in calls if c[:2] == ["cmake", "--build"]]


def configures(calls):
    return [c for c in calls if c[:2] == ["cmake", "-S"]]


class Bootstrap(unittest.TestCase):
    def test_run_builds_only_the_app(self):
        calls = calls_of("run")
        self.assertEqual(len(configures(calls)), 1, calls)
        self.assertIn("-DCORVEX_BENCH=OFF", configures(calls)[0])
        self.assertEqual(builds(calls), [["cmake", "--build", "build", "--target", "corvex_workspace"]])
        # Then the app, on a screen of its own since there is no desktop here.
        started = [c for c in calls if c[0] == "dbus-run-session"]
        self.assertEqual(len(started), 1, calls)
        self.assertEqual(started[0][-1], "build/corvex-workspace")

    def test_the_app_target_is_the_program(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            cmake = f.read()
        self.assertRegex(cmake, r"add_executable\(corvex_workspace ")
        self.assertRegex(cmake, r"set_target_properties\(corvex_workspace PROPERTIES OUTPUT_NAME corvex-workspace\)")

    def test_test_builds_everything_with_the_benchmarks(self):
        calls = calls_of("test")
        self.assertIn("-DCORVEX_BENCH=ON", configures(calls)[0])
        # Everything else first; the benchmarks beside the suite.
        self.assertIn("-DCORVEX_BENCH_APART=ON", configures(calls)[0])
        self.assertEqual(builds(calls)[0], ["cmake", "--build", "build"])
        self.assertEqual([c[:5] for c in builds(calls)[1:]],
                         [["cmake", "--build", "build", "--target", "corvex_benchmarks"]])
        self.assertTrue(any(c[0] == "ctest" for c in calls), calls)

    def test_test_fails_when_a_benchmark_does_not_build(self):
        # The suite passes; the benchmarks' build, beside it, does not.
        with self.assertRaisesRegex(AssertionError, "the benchmarks did not build"):
            calls_of("test", replaced={"cmake": FAILS_ON_BENCHMARKS})

    def test_test_can_build_the_sanitizer_build_beside_the_suite(self):
        calls = calls_of("test", env_extra={"CORVEX_SANITIZE_BESIDE": "1"})
        sanitized = [c for c in configures(calls) if "build-sanitize" in c]
        self.assertEqual(len(sanitized), 1, calls)
        self.assertIn("-DCORVEX_SANITIZE=ON", sanitized[0])
        self.assertIn(["cmake", "--build", "build-sanitize"], builds(calls))
        # Without it, the test command leaves that build to "sanitize".
        self.assertFalse(any("build-sanitize" in c for c in calls_of("test")))

    def test_the_benchmarks_target_holds_every_benchmark(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            cmake = f.read()
        self.assertRegex(cmake, r"add_dependencies\(corvex_benchmarks \$\{bench\}\)")


if __name__ == "__main__":
    unittest.main()
