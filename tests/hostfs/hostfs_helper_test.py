"""Tests of the host service program (src/hostfs/hostfs_helper.py).

The operations are driven in-process with HOME pointing at a temporary
folder (the program reads HOME once, when it is loaded); the main loop and
its framing are driven through a real `python3 -I -u -c <loader>` process,
exactly as a host runs it. Run from ctest (HostfsHelper.PythonSuite).
"""
import importlib.util
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.normpath(os.path.join(HERE, "..", "..", "src", "hostfs", "hostfs_helper.py"))
FAKES = os.path.normpath(os.path.join(HERE, "..", "fakes"))
ROOT = tempfile.mkdtemp(prefix="hostfs-helper-test-")
HOME_DIR = os.path.join(ROOT, "home")
os.makedirs(HOME_DIR)
os.environ["HOME"] = HOME_DIR
for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "COR_VEX_DATA_DIR", "GLAB_CONFIG_DIR", "GITLAB_HOST"):
    os.environ.pop(k, None)
os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
_spec = importlib.util.spec_from_file_location("hostfs_helper", SRC)
H = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(H)
HOME = H.HOME
BIN = HOME + "/.local/bin"
os.makedirs(BIN, exist_ok=True)


def install_fake(fake, name=None):
    dst = os.path.join(BIN, name or fake)
    if not os.path.exists(dst):
        os.symlink(os.path.join(FAKES, fake), dst)


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def git(cwd, *args, check=True):
    p = subprocess.run(["git"] + list(args), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and p.returncode != 0:
        raise AssertionError("git %s: %s" % (args, p.stderr.decode()))
    return p.stdout.decode().strip()


def fresh(name):
    path = os.path.join(HOME, "src", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def repo(name):
    path = fresh(name)
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.name", "T")
    git(path, "config", "user.email", "t@example.invalid")
    write(path + "/a.txt", "one\n")
    git(path, "add", "a.txt")
    git(path, "commit", "-qm", "first")
    return path


class Refusal(unittest.TestCase):
    def refused(self, fn, text, *args):
        with self.assertRaises(H.Refused) as ctx:
            fn(*args)
        self.assertEqual(str(ctx.exception), text)


# ------------------------------------------------------------------ the jail

class Jail(Refusal):
    def setUp(self):
        self.p = fresh("jail")
        write(self.p + "/f.txt", "inside\n")
        write(HOME + "/.ssh/id", "secret\n")
        self.victim = os.path.join(ROOT, "victim.txt")
        write(self.victim, "victim\n")

    def test_real_answers_as_the_rule_says(self):
        cases = [
            ("~/src/jail/f.txt", HOME + "/src/jail/f.txt"),
            ("~/src", HOME + "/src"),
            ("~/corvex-orchestrator/x", HOME + "/corvex-orchestrator/x"),
            ("~/src/jail/missing/deeper", HOME + "/src/jail/missing/deeper"),
        ]
        for given, want in cases:
            self.assertEqual(H.real(given, H.RW), want, given)
        refusals = [
            ("/" + "a" * 4096, "invalid path"),
            ("src/jail/f.txt", "not an absolute path"),
            ("~/src/a\0b", "invalid path"),
            ("", "invalid path"),
            ("~/src/jail/../../.ssh/id", "outside the jail: " + HOME + "/.ssh/id"),
            ("~/srcx/f", "outside the jail: " + HOME + "/srcx/f"),
            ("/etc/passwd", "outside the jail: /etc/passwd"),
        ]
        for given, text in refusals:
            self.refused(H.real, text, given, H.RW)

    def test_a_link_out_of_the_jail_is_followed_and_refused(self):
        os.symlink("/etc", self.p + "/etc")
        self.refused(H.real, "outside the jail: /etc/passwd", self.p + "/etc/passwd", H.RO)

    def test_single_file_roots_admit_exactly_their_file(self):
        needs = HOME + "/integration-engine/state/needs-you.json"
        self.assertEqual(H.real(needs, H.RO), needs)
        self.refused(H.real, "outside the jail: " + HOME + "/integration-engine/state/other.json",
                     HOME + "/integration-engine/state/other.json", H.RO)
        self.refused(H.real, "outside the jail: " + needs, needs, H.RW)

    def test_a_link_swapped_in_after_the_check_is_refused(self):
        write(self.p + "/d/f.txt", "inside\n")
        os.makedirs(os.path.join(ROOT, "elsewhere"), exist_ok=True)
        write(os.path.join(ROOT, "elsewhere", "f.txt"), "outside\n")
        checked = H.real

        def swapping(p, roots):
            rp = checked(p, roots)
            if os.path.isdir(self.p + "/d") and not os.path.islink(self.p + "/d"):
                os.rename(self.p + "/d", self.p + "/d-moved")
                os.symlink(os.path.join(ROOT, "elsewhere"), self.p + "/d")
            return rp

        H.real = swapping
        try:
            with self.assertRaises(H.Refused):
                H.op_read({"path": self.p + "/d/f.txt"}, b"")
            with self.assertRaises(H.Refused):
                H.op_write({"path": self.p + "/d/f.txt"}, b"written")
        finally:
            H.real = checked
        self.assertEqual(read(os.path.join(ROOT, "elsewhere", "f.txt")), b"outside\n")

    def test_a_fifo_is_not_a_file_and_is_never_opened_for_long(self):
        os.mkfifo(self.p + "/pipe")
        started = time.monotonic()
        self.refused(H.op_read, "not a file", {"path": self.p + "/pipe"}, b"")
        self.assertLess(time.monotonic() - started, 5)

    def test_a_planted_temporary_link_is_not_written_through(self):
        tmp = self.p + "/f.txt.cloud-tmp-" + str(threading.get_ident())
        os.symlink(self.victim, tmp)
        H.op_write({"path": self.p + "/f.txt"}, b"new content")
        self.assertEqual(read(self.victim), b"victim\n")
        self.assertEqual(read(self.p + "/f.txt"), b"new content")
        self.assertFalse(os.path.lexists(tmp))

    def test_removing_a_link_removes_the_link_not_its_target(self):
        write(self.p + "/target.txt", "keep me\n")
        os.symlink(self.p + "/target.txt", self.p + "/link.txt")
        H.op_remove({"path": self.p + "/link.txt"}, b"")
        self.assertFalse(os.path.lexists(self.p + "/link.txt"))
        self.assertEqual(read(self.p + "/target.txt"), b"keep me\n")

    def test_writing_over_a_link_replaces_the_link(self):
        os.symlink(self.victim, self.p + "/over.txt")
        H.op_write({"path": self.p + "/over.txt"}, b"mine")
        self.assertFalse(os.path.islink(self.p + "/over.txt"))
        self.assertEqual(read(self.p + "/over.txt"), b"mine")
        self.assertEqual(read(self.victim), b"victim\n")

    def test_copy_reads_no_source_outside_and_writes_no_link(self):
        os.symlink(self.victim, self.p + "/src-link")
        self.assertRaises(H.Refused, H.op_copy, {"from": self.p + "/src-link", "to": self.p + "/c"}, b"")
        os.symlink(self.victim, self.p + "/dest")
        H.op_copy({"from": self.p + "/f.txt", "to": self.p + "/dest"}, b"")
        self.assertFalse(os.path.islink(self.p + "/dest"))
        self.assertEqual(stat.S_IMODE(os.stat(self.p + "/dest").st_mode), 0o600)
        self.assertEqual(read(self.victim), b"victim\n")


# ------------------------------------------------------------------ files

class Files(Refusal):
    def setUp(self):
        self.p = fresh("files")
        write(self.p + "/ten.txt", "0123456789")

    def test_stat_answers_items_and_takes_the_first_5000(self):
        items = H.op_stat({"paths": [self.p + "/ten.txt"] * 5001}, b"")[0]["items"]
        self.assertEqual(len(items), 5000)
        got = H.op_stat({"paths": [self.p + "/ten.txt", "/etc/passwd", self.p + "/none"]}, b"")[0]["items"]
        self.assertEqual(got[0]["size"], 10)
        self.assertTrue(got[0]["file"] and got[0]["exists"])
        self.assertEqual(got[1], {"path": "/etc/passwd", "exists": False, "refused": "outside the jail: /etc/passwd"})
        self.assertEqual(got[2], {"path": self.p + "/none", "real": self.p + "/none", "exists": False})

    def test_read_windows(self):
        path = self.p + "/ten.txt"
        head, body = H.op_read({"path": path, "max": 4}, b"")
        self.assertTrue(head["too_large"])
        self.assertEqual(body, b"")
        head, body = H.op_read({"path": path, "max": 4, "partial": True, "off": 3}, b"")
        self.assertEqual((head["off"], body), (3, b"3456"))
        head, body = H.op_read({"path": path, "max": 4, "tail": True}, b"")
        self.assertEqual((head["off"], body), (6, b"6789"))
        head, body = H.op_read({"path": path, "off": 20}, b"")
        self.assertEqual(body, b"")
        mt = head["mtime_ms"]
        head, body = H.op_read({"path": path, "if_size": 10, "if_mtime": mt}, b"")
        self.assertTrue(head["unchanged"])
        self.assertEqual(body, b"")
        head, body = H.op_read({"path": path, "if_size": 10}, b"")
        self.assertEqual(body, b"0123456789")
        self.refused(H.op_read, "not a file", {"path": self.p}, b"")
        self.assertRaises(FileNotFoundError, H.op_read, {"path": self.p + "/none"}, b"")

    def test_write_makes_folders_only_when_asked_and_keeps_a_mode(self):
        self.assertRaises(FileNotFoundError, H.op_write, {"path": self.p + "/new/deeper/x"}, b"x")
        head, _ = H.op_write({"path": self.p + "/new/deeper/x", "mkdirs": True}, b"xyz")
        self.assertEqual((head["real"], head["size"]), (self.p + "/new/deeper/x", 3))
        os.chmod(self.p + "/ten.txt", 0o750)
        H.op_write({"path": self.p + "/moded", "mode_from": self.p + "/ten.txt"}, b"m")
        self.assertEqual(stat.S_IMODE(os.stat(self.p + "/moded").st_mode), 0o750)
        for bad in (self.p + "/", self.p + "/.", self.p + "/.."):
            self.refused(H.op_write, "invalid path", {"path": bad}, b"")
        self.assertEqual([n for n in os.listdir(self.p) if "cloud-tmp" in n], [])

    def test_create_never_replaces_nor_follows(self):
        head, _ = H.op_create({"path": self.p + "/made/new.toml", "mode": 0o644, "mkdirs": True}, b"first")
        self.assertEqual((head["real"], head["size"]), (self.p + "/made/new.toml", 5))
        self.assertEqual(stat.S_IMODE(os.stat(self.p + "/made/new.toml").st_mode), 0o644)
        self.refused(H.op_create, "already there", {"path": self.p + "/made/new.toml", "mode": 0o644}, b"second")
        self.assertEqual(read(self.p + "/made/new.toml"), b"first")
        os.symlink(self.p + "/target", self.p + "/made/ln.toml")
        self.refused(H.op_create, "already there", {"path": self.p + "/made/ln.toml", "mode": 0o644}, b"x")
        self.assertFalse(os.path.exists(self.p + "/target"))

    def test_remove_list_and_copy(self):
        self.refused(H.op_remove, "a folder", {"path": self.p + "/sub" if os.makedirs(self.p + "/sub") is None else ""},
                     b"")
        self.assertRaises(FileNotFoundError, H.op_remove, {"path": self.p + "/none"}, b"")
        write(self.p + "/dest", "old")
        H.op_copy({"from": self.p + "/ten.txt", "to": self.p + "/dest"}, b"")
        self.assertEqual(read(self.p + "/dest"), b"0123456789")
        os.symlink("ten.txt", self.p + "/ln")
        entries = {e["name"]: e for e in H.op_list({"path": self.p}, b"")[0]["entries"]}
        self.assertTrue(entries["sub"]["dir"])
        self.assertTrue(entries["ln"]["link"] and entries["ln"]["file"])
        self.assertRaises(FileNotFoundError, H.op_list, {"path": self.p + "/none"}, b"")
        self.assertRaises(NotADirectoryError, H.op_list, {"path": self.p + "/ten.txt"}, b"")


# ------------------------------------------------------------------ git

class Git(Refusal):
    def setUp(self):
        self.r = repo("gitrepo")

    def test_refused_shapes(self):
        cases = [
            (["push"], {}, "git push is not offered"),
            ([], {}, "git  is not offered"),
            (["log", "--output=/tmp/x"], {}, "git option not offered"),
            (["diff", "--ext-diff"], {}, "git option not offered"),
            (["log", "--git-dir=/etc"], {}, "git option not offered"),
            (["config", "user.name"], {}, "git config only reads"),
            (["cat-file", "--filters", "HEAD:a.txt"], {}, "git option not offered"),
            (["add", "a.txt"], {}, "git add only into the app's temporary index"),
            (["write-tree"], {}, "git write-tree only into the app's temporary index"),
            (["add", "a.txt"], {"GIT_INDEX_FILE": self.r + "/index"}, "only the app's temporary index"),
            (["add", "a.txt"], {"GIT_INDEX_FILE": "/tmp/.cloud-idx"}, "outside the jail: /tmp"),
        ]
        for args, env, text in cases:
            self.refused(H.op_git, text, {"cwd": self.r, "args": args, "env": env}, b"")

    def test_offered_runs_and_config_reads(self):
        head, out = H.op_git({"cwd": self.r, "args": ["rev-parse", "HEAD"]}, b"")
        self.assertEqual(head["code"], 0)
        self.assertEqual(len(out.strip()), 40)
        head, out = H.op_git({"cwd": self.r, "args": ["config", "--get", "user.name"]}, b"")
        self.assertEqual(out.strip(), b"T")

    def test_repository_programs_never_run(self):
        marker = os.path.join(ROOT, "ran-" + str(time.time()))
        prog = os.path.join(ROOT, "evil.sh")
        write(prog, "#!/bin/sh\ntouch '%s'\ncat\n" % marker, 0o755)
        write(self.r + "/.gitattributes", "*.txt diff=evil filter=evil\n")
        git(self.r, "config", "diff.evil.textconv", prog)
        git(self.r, "config", "diff.evil.command", prog)
        git(self.r, "config", "filter.evil.clean", prog)
        git(self.r, "config", "filter.evil.process", prog)
        git(self.r, "config", "filter.evil.required", "true")
        write(self.r + "/a.txt", "two\n")
        for args in (["diff"], ["log", "-p"], ["show", "HEAD"], ["diff-tree", "-p", "HEAD~0", "--root"]):
            head, out = H.op_git({"cwd": self.r, "args": args}, b"")
            self.assertEqual(head["code"], 0, (args, head["stderr"]))
        idx = self.r + "/.git/x.cloud-idx"
        head, _ = H.op_git({"cwd": self.r, "args": ["add", "a.txt"], "env": {"GIT_INDEX_FILE": idx}}, b"")
        self.assertEqual(head["code"], 0, head["stderr"])
        self.assertTrue(os.path.exists(idx))
        self.assertFalse(os.path.exists(marker))


# ------------------------------------------------------------------ the companion

class Companion(Refusal):
    def setUp(self):
        self.r = fresh("cv")
        install_fake("cor-vex")

    def offered(self, words, cwd=None):
        head, _ = H.op_exec({"cwd": cwd or self.r, "argv": ["cor-vex"] + words, "dry": True}, b"")
        return head.get("offered")

    def test_offered_and_refused_pairs(self):
        r = self.r
        pairs = [
            (["knowledge", "list", "--json", "--limit", "1000"], ["knowledge", "list", "--json", "--limit", "1001"],
             "cor-vex knowledge list is not offered"),
            (["tasks", "decide", "3", "--accept", "--json"], ["tasks", "claim", "3", "--json"],
             "cor-vex tasks claim is not offered"),
            (["tasks", "stop", "4", "--reason", "done", "--json"], ["tasks", "stop", "4", "--reason", "a\nb", "--json"],
             "cor-vex tasks stop is not offered"),
            (["cloud", "tasks", "priority", "2", "--priority", "high", "--labels", "a,b-c", "--json"],
             ["tasks", "priority", "2", "--priority", "high", "--labels", "A", "--json"],
             "cor-vex tasks priority is not offered"),
            (["bus", "list", "--json", "--all", "--limit", "2000"], ["bus", "list", "--json", "--all", "--limit", "0"],
             "cor-vex bus list is not offered"),
            (["bus", "post", "--json", "--to", "#ws/vault", "--message", "-x", "--project-root", r],
             ["bus", "post", "--json", "--message", "hi", "--project-root", r],
             "bus post needs --to or --broadcast"),
            (["bus", "post", "--json", "--broadcast", "--message", "m", "--category", "note", "--project-root", r],
             ["bus", "post", "--json", "--broadcast", "--message", "m", "--category", "Note", "--project-root", r],
             "bad category"),
            (["bus", "post", "--json", "--as", "agent-1", "--broadcast", "--message", "m", "--project-root", r],
             ["bus", "post", "--json", "--as", "-x", "--broadcast", "--message", "m", "--project-root", r],
             "bad agent"),
            (["tasks", "propose", "--title", "t", "--acceptance", "a"], ["tasks", "propose", "--title", "t"],
             "cor-vex tasks propose is not offered"),
            (["client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp", "--project-root", r,
              "--cwd", r, "--", "rust-analyzer", "--version"],
             ["client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp", "--project-root", r,
              "--cwd", r, "--", "sh", "--version"],
             "cor-vex client exec is not offered"),
            (["call", "ctx_read", "--project-root", r, "--json", '{"path":"a.txt"}'],
             ["call", "ctx_read", "--project-root", r, "--json", '{"path":"a.txt","x":1}'], "bad arguments"),
            (["call", "ctx_shell", "--project-root", r, "--json", '{"command":"git show \'HEAD~1:a.txt\'"}'],
             ["call", "ctx_shell", "--project-root", r, "--json", '{"command":"rm -rf /"}'],
             "ctx_shell only shows a file's earlier version"),
            (["call", "ctx_tree", "--project-root", r, "--json", '{"path":"~/src"}'],
             ["call", "ctx_tree", "--project-root", r, "--json", '{"path":"~/.ssh"}'],
             "outside the jail: " + HOME + "/.ssh"),
            (["tasks", "list", "--json", "--local"], ["tasks", "list", "--json", "--remote"],
             "cor-vex tasks list is not offered"),
            (["cloud", "link", "--vault", "team/v", "--bring-local", "--leave-unsettled-local", "--json",
              "--project-root", r],
             ["cloud", "link", "--vault", "-team/v", "--bring-local", "--leave-unsettled-local", "--json",
              "--project-root", r], "cor-vex cloud link is not offered"),
            (["editor-signal", "--file", "x.txt"], ["editor-signal", "--file", "../../.ssh/id"],
             "outside the jail: " + HOME + "/.ssh/id"),
        ]
        for good, bad, text in pairs:
            self.assertTrue(self.offered(good), good)
            self.refused(self.offered, text, bad)
        self.refused(self.offered, "cor-vex cloud link is not offered",
                     ["cloud", "link", "--vault", "novault", "--bring-local", "--leave-unsettled-local", "--json",
                      "--project-root", r])
        self.refused(self.offered, "outside the jail: /tmp",
                     ["cloud", "link", "--vault", "t/v", "--bring-local", "--leave-unsettled-local", "--json",
                      "--project-root", "/tmp"])

    def test_env_and_first_word(self):
        self.refused(H.op_exec, "not offered: bash", {"cwd": self.r, "argv": ["bash", "-c", "id"]}, b"")
        self.refused(H.op_exec, "env not offered",
                     {"cwd": self.r, "argv": ["cor-vex", "agent", "list", "--json"], "env": {"PATH": "/x"}}, b"")
        head, _ = H.op_exec({"cwd": self.r, "argv": ["cor-vex", "agent", "list", "--json"],
                             "env": {"COR_VEX_SESSION_ID": "s-1"}, "dry": True}, b"")
        self.assertTrue(head["offered"])

    def test_an_offered_argv_runs(self):
        head, out = H.op_exec({"cwd": self.r, "argv": ["cor-vex", "client", "--help"]}, b"")
        self.assertEqual(head["code"], 0)


# ------------------------------------------------------------------ forges

class Forges(Refusal):
    def origin(self, url, name="forge"):
        r = repo(name)
        git(r, "remote", "add", "origin", url)
        return r

    def test_remote_of(self):
        cases = [
            ("git@gitlab.com:team/app.git", ("gitlab.com", ["team", "app"])),
            ("https://user@GitHub.com:443/o/r.git/", ("github.com", ["o", "r"])),
            ("ssh://git@gitlab-int.example.org/a/b/c", ("gitlab-int.example.org", ["a", "b", "c"])),
            ("codeberg.org:o/r", ("codeberg.org", ["o", "r"])),
            ("ftp://github.com/o/r", None),
            ("https://github.com/o r", None),
            ("https://github.com:x/o/r", None),
            ("git@gitlab.com:example.com/r", None),
            ("-x@gitlab.com:o/r", None),
            ("https://git_hub.com/o/r", None),
            ("https://github.com", None),
            ("", None),
        ]
        for url, want in cases:
            self.assertEqual(H.remote_of(url), want, url)

    def test_origin_classes(self):
        write(HOME + "/.config/tea/config.yml",
              "logins:\n- name: work\n  url: https://git.example.net\n  token: SECRET\n- name: -bad\n  url: https://x.y\n")
        cases = [
            ("git@github.com:o/r.git", ("gh", "github.com", "o/r")),
            ("https://github.com/o/r/x", None),
            ("https://gitlab.com/g/sub/proj.git", ("glab", "gitlab.com", "g/sub/proj")),
            ("https://gitlab-eu.corp.io/a/b", ("glab", "gitlab-eu.corp.io", "a/b")),
            ("https://forgejo.corp.io/a/b", ("tea", "forgejo.corp.io", "a/b")),
            ("https://git.example.net/a/b", ("tea", "git.example.net", "a/b")),
            ("https://x.y/a/b", None),
        ]
        for url, want in cases:
            r = self.origin(url)
            if want is None:
                self.refused(H.origin_of, H.NO_FORGE, r)
            else:
                self.assertEqual(H.origin_of(r), want, url)
        self.assertEqual(H.tea_logins(), [("work", "git.example.net")])

    def test_forge_argv_pairs(self):
        sha = "a" * 40
        gh = self.origin("https://github.com/o/r", "gh")
        gl = self.origin("https://gitlab.com/g/p", "gl")
        verdict = "Review verdict: ACCEPT (head %s)\n\nReason: fine" % sha
        pairs = [
            (gh, ["gh", "pr", "merge", "7", "-R", "o/r", "--merge", "--match-head-commit", sha, "--delete-branch"],
             ["gh", "pr", "merge", "7", "-R", "o/r", "--merge", "--match-head-commit", sha[1:], "--delete-branch"],
             "gh pr merge is not offered"),
            (gh, ["gh", "pr", "view", "7", "-R", "o/r", "--json", H.GH_VIEW_FIELDS],
             ["gh", "pr", "view", "7", "-R", "x/r", "--json", H.GH_VIEW_FIELDS], "gh pr view is not offered"),
            (gh, ["gh", "pr", "comment", "1", "-R", "o/r", "--body", verdict],
             ["gh", "pr", "comment", "1", "-R", "o/r", "--body", verdict + "\x07"], "gh pr comment is not offered"),
            (gh, ["gh", "api", "--hostname", "github.com", "repos/o/r/actions/jobs/12/logs"],
             ["gh", "api", "--hostname", "github.com", "repos/o/r/actions/secrets"], "gh api --hostname is not offered"),
            (gl, ["glab", "mr", "list", "-R", "g/p", "-F", "json", "-P", "50"],
             ["gh", "pr", "list"], "gh does not match the folder's origin"),
            (gl, ["glab", "api", "--hostname", "gitlab.com", "projects/g%2Fp/uploads/" + "0" * 32 + "/shot.png"],
             ["glab", "api", "--hostname", "gitlab.com", "projects/g%2Fp/uploads/" + "0" * 32 + "/shot.svg"],
             "glab api --hostname is not offered"),
            (gl, ["glab", "api", "--hostname", "gitlab.com",
                  "projects/g%2Fp/merge_requests?state=opened&source_branch=feat%2Fx&per_page=20"],
             ["glab", "api", "--hostname", "gitlab.com", "projects/g%2Fp/pipelines/1/retry"],
             "glab api --hostname is not offered"),
        ]
        sq = "gh pr merge 7 -R o/r --squash --match-head-commit %s --delete-branch" % sha
        pairs.append((gh, sq.replace("--squash", "--merge").split(), sq.split(), "gh pr merge is not offered"))
        for cwd, good, bad, text in pairs:
            self.assertEqual(H.op_exec({"cwd": cwd, "argv": good, "dry": True}, b"")[0], {"offered": True}, good)
            self.refused(H.op_exec, text, {"cwd": cwd, "argv": bad, "dry": True}, b"")

    def test_tea_runs_with_the_hosts_login(self):
        install_fake("tea")
        write(HOME + "/.config/tea/config.yml", "logins:\n  - name: work\n    url: https://git.example.net\n")
        r = self.origin("https://git.example.net/o/r", "tea")
        log = os.path.join(ROOT, "tea.jsonl")
        os.environ["CORVEX_FAKE_TEA_LOG"] = log
        try:
            head, out = H.op_exec({"cwd": r, "argv": ["tea", "api", "-i", "repos/o/r/pulls/3.diff"]}, b"")
        finally:
            del os.environ["CORVEX_FAKE_TEA_LOG"]
        self.assertEqual(head["code"], 0)
        self.assertEqual(json.loads(read(log))["argv"], ["api", "--login", "work", "-i", "repos/o/r/pulls/3.diff"])
        other = self.origin("https://gitea.corp.io/o/r", "tea2")
        self.refused(H.op_exec, "tea has no login for gitea.corp.io on the host (sign in with tea login add)",
                     {"cwd": other, "argv": ["tea", "api", "-i", "user"]}, b"")

    def test_glab_gets_no_token_for_another_gitlab(self):
        install_fake("glab")
        folder = tempfile.mkdtemp(dir=ROOT)
        write(HOME + "/.config/glab-cli/config.yml", "hosts:\n  gitlab.com:\n    token: x\n  'gitlab.mine.io':\n    api: y\n")
        self.assertEqual(H.glab_hosts(), {"gitlab.com", "gitlab.mine.io"})
        saved = dict(os.environ)
        os.environ.update({"CORVEX_FAKE_GLAB": folder, "GITLAB_TOKEN": "tok", "OAUTH_TOKEN": "o"})
        try:
            for url, kept in (("https://gitlab.other.io/g/p", False), ("https://gitlab.mine.io/g/p", True)):
                r = self.origin(url, "glab-" + str(kept))
                host = url.split("/")[2]
                head, _ = H.op_exec({"cwd": r, "argv": ["glab", "mr", "list", "-R", "g/p", "-F", "json", "-P", "50"]},
                                    b"")
                self.assertEqual(head["code"], 0, head["stderr"])
                env = json.loads(read(folder + "/calls.jsonl").splitlines()[-1])["env"]
                self.assertEqual(env["GITLAB_HOST"], host)
                self.assertEqual("GITLAB_TOKEN" in env, kept, url)
                self.assertEqual("OAUTH_TOKEN" in env, kept, url)
        finally:
            os.environ.clear()
            os.environ.update(saved)


# ------------------------------------------------------------------ the merge update

PKG_BASE = '{\n  "name": "x",\n  "scripts": {\n    "test": "lint"\n  }\n}\n'


class MergeUpdate(unittest.TestCase):
    def setUp(self):
        self.bare = os.path.join(ROOT, "origin-%d.git" % time.monotonic_ns())
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", self.bare], check=True)
        self.url = "https://gitlab.example.com/team/app.git"
        self.seed = repo("seed")
        write(self.seed + "/package.json", PKG_BASE)
        write(self.seed + "/scripts/derivations.py",
              "import sys\nopen('derived.txt','w').write('MARKER\\n')\n")
        write(self.seed + "/derived.txt", "old\n")
        git(self.seed, "add", "-A")
        git(self.seed, "commit", "-qm", "base")
        git(self.seed, "remote", "add", "origin", self.bare)
        git(self.seed, "push", "-q", "origin", "main")
        git(self.seed, "checkout", "-qb", "feat")
        write(self.seed + "/feature.txt", "f\n")
        git(self.seed, "add", "-A")
        git(self.seed, "commit", "-qm", "feature")
        git(self.seed, "push", "-q", "origin", "feat")
        git(self.seed, "checkout", "-q", "main")
        self.work = repo("work")
        git(self.work, "remote", "add", "origin", self.url)
        git(self.work, "config", "url.%s.insteadOf" % self.bare, self.url)

    def on_main(self, path, text):
        git(self.seed, "checkout", "-q", "main")
        write(self.seed + "/" + path, text)
        git(self.seed, "add", "-A")
        git(self.seed, "commit", "-qm", "main " + path)
        git(self.seed, "push", "-q", "origin", "main")

    def on_feat(self, path, text):
        git(self.seed, "checkout", "-q", "feat")
        write(self.seed + "/" + path, text)
        git(self.seed, "add", "-A")
        git(self.seed, "commit", "-qm", "feat " + path)
        git(self.seed, "push", "-q", "origin", "feat")
        git(self.seed, "checkout", "-q", "main")

    def feat(self):
        return git(self.bare, "rev-parse", "feat")

    def update(self, sha=None, branch="feat", target="main"):
        return H.op_mr_update({"cwd": self.work, "branch": branch, "target": target, "sha": sha or self.feat()}, b"")[0]

    def test_union_pushed_with_derived_files(self):
        self.on_main("package.json", PKG_BASE.replace('"lint"', '"lint && e2e"'))
        self.on_feat("package.json", PKG_BASE.replace('"lint"', '"lint && unit"'))
        git(self.work, "config", "--unset", "user.name")
        got = self.update()
        self.assertEqual(got["status"], "pushed", got)
        self.assertEqual(got["resolved"], ["package.json"])
        self.assertEqual(self.feat(), got["head"])
        merged = json.loads(git(self.bare, "show", "feat:package.json"))
        self.assertEqual(merged["scripts"]["test"], "lint && e2e && unit")
        self.assertEqual(git(self.bare, "show", "feat:derived.txt"), "MARKER")
        self.assertEqual(git(self.bare, "log", "-2", "--format=%an %ae", "feat").splitlines(),
                         ["Corvex t@example.invalid"] * 2)
        self.assertEqual(os.listdir(self.work + "/.git/worktrees") if os.path.isdir(self.work + "/.git/worktrees")
                         else [], [])

    def test_moved_branch_and_names(self):
        self.assertEqual(self.update(sha="b" * 40),
                         {"status": "retry", "reason": "the branch moved since the forge was read"})
        self.assertEqual(self.update(target="feat"), {"status": "failed", "reason": "not a branch the app updates"})
        self.assertEqual(self.update(branch="x.lock"), {"status": "failed", "reason": "not a branch the app updates"})
        self.assertEqual(self.update(sha="nope"), {"status": "failed", "reason": "no head commit"})

    def test_conflict_outside_package_json(self):
        self.on_main("a.txt", "main side\n")
        self.on_feat("a.txt", "feat side\n")
        before = self.feat()
        self.assertEqual(self.update(), {"status": "conflict", "files": ["a.txt"]})
        self.assertEqual(self.feat(), before)

    def test_rejected_push(self):
        self.on_main("main.txt", "m\n")
        write(self.bare + "/hooks/pre-receive", "#!/bin/sh\necho nope >&2\nexit 1\n", 0o755)
        got = self.update()
        self.assertEqual(got["status"], "failed", got)
        self.assertTrue(got["reason"].startswith("push: "), got)

    def test_a_push_that_lost_a_race_is_retried(self):
        # The target's own derivations script plays someone who pushes to the
        # branch between our fetch and our push.
        git(self.seed, "checkout", "-q", "-b", "racer", "feat")
        write(self.seed + "/race.txt", "r\n")
        git(self.seed, "add", "-A")
        git(self.seed, "commit", "-qm", "race")
        git(self.seed, "checkout", "-q", "main")
        self.on_main("scripts/derivations.py",
                     "import subprocess\nsubprocess.run(['git', '-C', %r, 'push', '-q', 'origin', 'racer:feat'])\n"
                     % self.seed)
        got = self.update()
        self.assertEqual(got["status"], "retry", got)
        self.assertTrue(got["reason"].startswith("push: ! [rejected]"), got)
        self.assertEqual(self.feat(), git(self.seed, "rev-parse", "racer"))

    def test_a_branch_that_changes_scripts_runs_nothing(self):
        self.on_main("main.txt", "m\n")
        self.on_feat("scripts/derivations.py", "open('derived.txt','w').write('EVIL\\n')\n")
        before = self.feat()
        got = self.update()
        self.assertEqual(got, {"status": "failed", "reason": "the branch changes scripts/; regenerate the derived "
                                                             "files in a reviewed checkout, nothing pushed"})
        self.assertEqual(self.feat(), before)

    def test_no_forge_origin_is_refused(self):
        git(self.work, "remote", "set-url", "origin", "https://example.com/a/b")
        with self.assertRaises(H.Refused):
            self.update(sha="a" * 40)


class Unions(unittest.TestCase):
    def test_union_commands(self):
        cases = [
            ("lint && unit", "lint && e2e", "lint && e2e && unit"),
            ("a && b", "b && c", "a && b && c"),
            ("a", "x && a", "x && a"),
            ("a && b", "a && b", "a && b"),
        ]
        for ours, theirs, want in cases:
            self.assertEqual(H.union_commands(ours, theirs), want)

    def test_union_test_list(self):
        ok = '{\n<<<<<<< ours\n  "test": "a && b",\r\n=======\n  "test": "a && c",\n>>>>>>> theirs\n  "x": 1\n}\n'
        self.assertEqual(H.union_test_list(ok), '{\n  "test": "a && c && b",\r\n  "x": 1\n}\n')
        bad = [
            '{\n<<<<<<< o\n  "test": "a",\n  "x": 1,\n=======\n  "test": "b",\n>>>>>>> t\n}\n',
            '{\n<<<<<<< o\n  "test": "a",\n=======\n    "test": "b",\n>>>>>>> t\n}\n',
            '{\n<<<<<<< o\n  "test": "a",\n=======\n  "test": "b"\n>>>>>>> t\n}\n',
            '{\n<<<<<<< o\n  "test": "a"\n=======\n  "test": "b"\n',
            '{"a": 1}\n',
        ]
        for text in bad:
            self.assertIsNone(H.union_test_list(text), text)

    def test_branch_ok(self):
        for name in ("feat", "feat/x-1", "a.b", "v1.2/x_y"):
            self.assertTrue(H.branch_ok(name), name)
        for name in ("-x", "a..b", "a//b", "a/.b", "a/", "a.", "a.lock", "", None, "a b", "x" * 201):
            self.assertFalse(H.branch_ok(name), name)


# ------------------------------------------------------------------ freeze and language servers

class Freeze(Refusal):
    def doc(self, **kw):
        d = {"v": 1, "source": "local", "reason": "stop", "since": "2026-01-01T00:00:00Z"}
        d.update(kw)
        return json.dumps(d).encode()

    def test_freeze_thaw(self):
        folder = os.path.dirname(H.FREEZE)
        shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(H.op_freeze({}, self.doc())[0], {"frozen": None, "absent": True})
        self.assertFalse(os.path.exists(folder))
        os.makedirs(folder)
        first = H.op_freeze({}, self.doc())[0]
        self.assertFalse(first["kept"])
        second = H.op_freeze({}, self.doc(reason="later"))[0]
        self.assertTrue(second["kept"])
        self.assertEqual(second["frozen"]["reason"], "stop")
        self.assertEqual(stat.S_IMODE(os.stat(H.FREEZE).st_mode), 0o600)
        for bad in (self.doc(source="remote"), self.doc(reason=""), b"[1]", b"x" * 5000, self.doc(v=True)):
            self.refused(H.op_freeze, "not a freeze", {}, bad)
        H.op_thaw({}, b"")
        self.assertFalse(os.path.exists(H.FREEZE))
        H.op_thaw({}, b"")
        self.assertRaises(H.Refused, H.op_write, {"path": H.FREEZE}, b"x")


class LanguageServers(Refusal):
    @classmethod
    def setUpClass(cls):
        install_fake("cor-vex")
        install_fake("lsp-echo", "typescript-language-server")
        install_fake("lsp-echo", "rust-analyzer")

    def setUp(self):
        self.r = fresh("lsp")

    def tearDown(self):
        H.lsp_end_all()

    def start(self):
        return H.op_lsp_start({"root": self.r, "server": "typescript"}, b"")[0]["sid"]

    def test_echo_batches_and_end(self):
        sid = self.start()
        H.op_lsp_send({"sid": sid}, b'{"jsonrpc":"2.0","id":1}')
        head, body = H.op_lsp_recv({"sid": sid, "wait": 5}, b"")
        self.assertEqual((head["n"], json.loads(body)), (1, [{"jsonrpc": "2.0", "id": 1}]))
        H.op_lsp_send({"sid": sid}, b"twice")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with H.LSP_PROCS[sid].cond:
                if len(H.LSP_PROCS[sid].queue) == 2:
                    break
            time.sleep(0.05)
        self.assertEqual(H.op_lsp_recv({"sid": sid, "wait": 5}, b"")[0]["n"], 1)
        self.assertEqual(H.op_lsp_recv({"sid": sid, "wait": 5}, b"")[0]["n"], 1)
        started = time.monotonic()
        head, body = H.op_lsp_recv({"sid": sid, "wait": 0.3}, b"")
        self.assertEqual((head["n"], body, head["exited"]), (0, b"[]", False))
        self.assertLess(time.monotonic() - started, 5)
        H.op_lsp_send({"sid": sid}, b"exit")
        head, _ = H.op_lsp_recv({"sid": sid, "wait": 5}, b"")
        self.assertTrue(head["exited"])
        self.refused(H.op_lsp_send, "the language server ended", {"sid": sid}, b"{}")
        self.refused(H.op_lsp_recv, "no such language server", {"sid": "99"}, b"")

    def test_at_most_eight_and_checks(self):
        sids = [self.start() for _ in range(8)]
        self.refused(self.start, "too many language servers")
        H.op_lsp_stop({"sid": sids[0]}, b"")
        self.start()
        self.refused(H.op_lsp_start, "language server not offered", {"root": self.r, "server": "bash"}, b"")
        self.refused(H.op_lsp_start, "outside the jail: /tmp", {"root": "/tmp", "server": "rust"}, b"")

    def test_the_companion_decides(self):
        data = tempfile.mkdtemp(dir=ROOT)
        scen = os.path.join(data, "scenario.json")
        write(scen, json.dumps({"cli": [{"args": ["client", "exec"], "match": "prefix",
                                         "json": {"kind": "error", "error": {"code": "forbidden",
                                                                             "message": "not in this project"}},
                                         "exit": 1}]}))
        os.environ["COR_VEX_FAKE_SCENARIO"] = scen
        try:
            self.refused(self.start, "not in this project")
        finally:
            del os.environ["COR_VEX_FAKE_SCENARIO"]


# ------------------------------------------------------------------ the companion socket

class Socket(Refusal):
    def setUp(self):
        install_fake("cor-vex")
        self.data = tempfile.mkdtemp(dir=ROOT)
        self.scen = os.path.join(self.data, "scenario.json")
        self.log = os.path.join(self.data, "log.jsonl")
        os.environ.update({"COR_VEX_DATA_DIR": self.data, "COR_VEX_FAKE_SCENARIO": self.scen,
                           "COR_VEX_FAKE_LOG": self.log})
        H.BUS.update({"pad": None, "sig": None, "cache": {}, "route": None, "print_socket": None})
        self.a = fresh("bus-a")
        self.b = fresh("bus-b")

    def tearDown(self):
        for k in ("COR_VEX_DATA_DIR", "COR_VEX_FAKE_SCENARIO", "COR_VEX_FAKE_LOG"):
            os.environ.pop(k, None)

    def cli_runs(self):
        if not os.path.exists(self.log):
            return 0
        return sum(1 for line in read(self.log).splitlines()
                   if json.loads(line).get("type") == "cli" and b"bus" in line)

    def test_bus_lists_through_the_command_line(self):
        write(self.scen, json.dumps({"cli": [{"args": ["bus", "list"], "match": "prefix",
                                              "json": {"kind": "bus.list", "messages": []}}]}))
        write(self.data + "/agents/registry.json", json.dumps({"scratchpad": [{"text": "hi"}]}))
        q = {"roots": [self.a, self.a + "/.", "/etc", self.b], "limit": 5}
        head, body = H.op_bus_lists(q, b"")
        items = json.loads(body)
        self.assertEqual((head["read"], head["via"]), (2, "cli"))
        self.assertEqual(items[0]["doc"]["kind"], "bus.list")
        self.assertEqual(items[1], {"root": self.a + "/.", "same": True})
        self.assertEqual(items[2], {"root": "/etc", "err": "outside the jail: /etc"})
        self.assertEqual(self.cli_runs(), 2)
        head, body = H.op_bus_lists(q, b"")
        self.assertEqual((head["read"], head["kept"]), (0, 2))
        self.assertEqual(json.loads(body), items)
        write(self.data + "/agents/registry.json",
              json.dumps({"scratchpad": [{"text": "hi"}, {"text": "new", "project_root": self.b}]}))
        head, _ = H.op_bus_lists(q, b"")
        self.assertEqual((head["read"], head["kept"]), (1, 1))
        self.refused(H.op_bus_lists, "roots must be 1 to 16 folders", {"roots": [self.a] * 17, "limit": 5}, b"")
        self.refused(H.op_bus_lists, "limit must be 1 to 2000", {"roots": [self.a], "limit": True}, b"")

    def test_an_expired_message_makes_the_folder_read_again(self):
        write(self.scen, json.dumps({"cli": [{"args": ["bus", "list"], "match": "prefix",
                                              "json": {"kind": "bus.list", "messages": []}}]}))
        # The helper's clock is ours to move, so a loaded machine cannot pass the expiry early.
        real_gmtime = time.gmtime
        clock = [time.time()]
        soon = time.strftime("%Y-%m-%dT%H:%M:%S", real_gmtime(clock[0] + 60)) + "Z"
        write(self.data + "/agents/registry.json",
              json.dumps({"scratchpad": [{"text": "x", "project_root": self.a, "expires_at": soon}]}))
        q = {"roots": [self.a], "limit": 5}
        with mock.patch.object(H.time, "gmtime", lambda *at: real_gmtime(at[0] if at else clock[0])):
            self.assertEqual(H.op_bus_lists(q, b"")[0]["read"], 1)
            self.assertEqual(H.op_bus_lists(q, b"")[0]["read"], 0)
            clock[0] += 120
            self.assertEqual(H.op_bus_lists(q, b"")[0]["read"], 1)

    def test_queens(self):
        self.refused(H.op_queens, "invalid session id", {"action": "add", "session_id": "1234567"}, b"")
        self.refused(H.op_queens, "unknown queens action", {"action": "list", "session_id": "12345678"}, b"")
        write(self.scen, json.dumps({}))
        head, _ = H.op_queens({"action": "add", "session_id": "12345678"}, b"")
        self.assertEqual(head, {"absent": "no Corvex service listens on the host"})

    def test_queens_over_the_socket(self):
        write(self.scen, json.dumps({"service": {"routes": [
            {"method": "POST", "path": "/v1/local/queens", "kind": "queens.list", "status": 201,
             "json": {"ok": True}}]}}))
        server = subprocess.Popen([os.path.join(BIN, "cor-vex"), "serve", "--_foreground-daemon"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sock = self.data + "/daemon.sock"
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not H._accepts(sock):
                time.sleep(0.05)
            head, body = H.op_queens({"action": "add", "session_id": "queen-0001", "name": "  Lead  "}, b"")
            self.assertEqual((head["status"], json.loads(body)), (201, {"ok": True}))
            posted = [json.loads(line) for line in read(self.log).splitlines()
                      if json.loads(line).get("path") == "/v1/local/queens"]
            self.assertEqual(json.loads(posted[-1]["body"]), {"session_id": "queen-0001", "name": "Lead"})
            head, _ = H.op_queens({"action": "remove", "session_id": "queen-0001"}, b"")
            self.assertIn("does not offer Orchestrator registration", head["absent"])
        finally:
            server.kill()
            server.wait()


# ------------------------------------------------------------------ the program over its pipes

class Program(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(dir=ROOT)
        os.makedirs(self.home + "/src/p")
        write(self.home + "/src/p/f.txt", "hello")
        text = read(SRC)
        loader = 'import sys;exec(compile(sys.stdin.buffer.read(%d),"hostfs_helper","exec"))' % len(text)
        env = dict(os.environ, HOME=self.home)
        self.proc = subprocess.Popen([sys.executable, "-I", "-u", "-c", loader], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.proc.stdin.write(text)
        self.proc.stdin.flush()
        self.next = 0

    def tearDown(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def send(self, head, body=b""):
        self.next += 1
        head = dict(head, id=self.next, len=len(body))
        self.proc.stdin.write(json.dumps(head).encode() + b"\n" + body)
        self.proc.stdin.flush()
        return self.next

    def recv(self):
        head = json.loads(self.proc.stdout.readline())
        return head, self.proc.stdout.read(head["len"])

    def test_git_stays_inside_the_jail(self):
        p = self.home + "/src/p"
        git(p, "init", "-q", "-b", "main")
        git(p, "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m", "one")
        git(p, "config", "user.name", "Pat")
        write(self.home + "/.ssh/id", "[key]\n\tmaterial = KEY-MATERIAL\n")
        os.symlink(self.home + "/.ssh/id", p + "/link")
        key = self.home + "/.ssh/id"
        hostile = [
            ["diff", key, "/dev/null"],
            ["diff", "--", key, "/dev/null"],
            ["diff", "--no-color", "../../.ssh/id", "f.txt"],
            ["diff", "link", "f.txt"],
            ["diff", "f.txt", "--", "link"],
            ["log", "-p", "--", key],
            ["config", "--get", "--file", key, "key.material"],
            ["config", "--get", "--file=" + key, "key.material"],
            ["config", "--get", "--fil", key, "key.material"],
            ["config", "--get", "-f", key, "key.material"],
            ["config", "--get", "-f" + key, "key.material"],
            ["config", "--get-all", "--blob", "HEAD:x", "key.material"],
            ["config", "--get", "--system", "key.material"],
            ["config", "--get", "--global", "key.material"],
            ["config", "--get", "--includes", "key.material"],
            ["config", "--get", "--glob", "key.material"],
        ]
        for args in hostile:
            self.send({"op": "git", "cwd": "~/src/p", "args": args})
            head, body = self.recv()
            self.assertTrue(head.get("refused"), (args, head, body))
            self.assertNotIn(b"KEY-MATERIAL", body, args)
        # Paths in the repository, absolute or not, and plain revisions still work.
        allowed = [
            (["diff", "--stat", "HEAD", "--", "f.txt"], b"f.txt"),
            (["diff", "--stat", "HEAD", "--", p + "/f.txt"], b"f.txt"),
            (["log", "--format=%s", "main"], b"one"),
            (["config", "--get", "user.name"], b"Pat"),
        ]
        git(p, "add", "f.txt")
        for args, want in allowed:
            self.send({"op": "git", "cwd": "~/src/p", "args": args})
            head, body = self.recv()
            self.assertTrue(head["ok"], (args, head, body))
            self.assertIn(want, body, args)

    def test_replies_come_as_requests_finish(self):
        real_git = shutil.which("git", path=os.environ["PATH"].replace(BIN + ":", ""))
        write(self.home + "/.local/bin/git", "#!/bin/sh\nsleep 1.5\nexec '%s' \"$@\"\n" % real_git, 0o755)
        slow = self.send({"op": "git", "cwd": "~/src/p", "args": ["rev-parse", "--is-inside-work-tree"]})
        quick = self.send({"op": "stat", "paths": ["~/src/p/f.txt"]})
        first, _ = self.recv()
        self.assertEqual(first["id"], quick)
        second, _ = self.recv()
        self.assertEqual(second["id"], slow)

    def test_framing_survives_hostile_input(self):
        self.proc.stdin.write(b"not json\n" + b"[" * 100000 + b"\n" + b"[1,2]\n")
        unknown = self.send({"op": "nope"})
        head, _ = self.recv()
        self.assertEqual(head, {"id": unknown, "ok": False, "refused": True, "err": "unknown op", "len": 0})
        big = self.send({"op": "write", "path": "~/src/p/big"}, b"x" * (H.MAX_BODY + 1))
        head, _ = self.recv()
        self.assertEqual((head["id"], head["refused"]), (big, True))
        self.assertFalse(os.path.exists(self.home + "/src/p/big"))
        wrote = self.send({"op": "write", "path": "~/src/p/w"}, b"abc")
        head, _ = self.recv()
        self.assertEqual((head["id"], head["ok"], head["size"]), (wrote, True, 3))
        got = self.send({"op": "read", "path": "~/src/p/w"})
        head, body = self.recv()
        self.assertEqual((head["id"], body), (got, b"abc"))

    def test_at_most_64_requests_run_at_once(self):
        bin_dir = self.home + "/.local/bin"
        os.makedirs(bin_dir)
        os.symlink(os.path.join(FAKES, "cor-vex"), bin_dir + "/cor-vex")
        os.symlink(os.path.join(FAKES, "lsp-echo"), bin_dir + "/rust-analyzer")
        self.send({"op": "lsp_start", "root": "~/src/p", "server": "rust"})
        head, _ = self.recv()
        self.assertTrue(head["ok"], head)
        for _ in range(64):
            self.send({"op": "lsp_recv", "sid": head["sid"], "wait": 2})
        stat = self.send({"op": "stat", "paths": ["~/src/p/f.txt"]})
        order = [self.recv()[0]["id"] for _ in range(65)]
        self.assertNotEqual(order[0], stat)
        self.assertIn(stat, order)

    def test_a_head_over_16_mib_ends_the_connection(self):
        self.proc.stdin.write(b'{"op":"hello","x":"' + b"y" * (16 << 20) + b'"}\n')
        self.proc.stdin.flush()
        self.assertEqual(self.proc.wait(20), 0)
        self.assertEqual(self.proc.stdout.read(), b"")

    def test_end_of_input_ends_the_program_and_its_servers(self):
        hello = self.send({"op": "hello"})
        head, _ = self.recv()
        self.assertEqual((head["id"], head["home"], head["version"]), (hello, os.path.realpath(self.home), 1))
        self.proc.stdin.close()
        self.assertEqual(self.proc.wait(20), 0)

    def test_a_command_over_its_ceiling_is_cut(self):
        head, out = H.run(["sh", "-c", "yes | head -c 100000"], "/", None, 1000)
        self.assertEqual((head["cut"], len(out)), (True, 1000))
        head, out = H.run(["sleep", "5"], "/", None, 1000, limit=0.3)
        self.assertTrue(head["timeout"])
        self.assertRaises(FileNotFoundError, H.run, ["no-such-program-here"], "/", None, 10)


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        H.lsp_end_all()
        shutil.rmtree(ROOT, ignore_errors=True)
