# The host file service: sent by the app over each ssh connection and run by
# the host's python3 (standard library only, 3.8 or newer, Linux and macOS).
# It reads requests on standard input and writes replies on standard output:
# one JSON head line, then exactly `len` raw body bytes, in both directions.
# Every path is confined to a few folders of the host user's home, and every
# program runs from a fixed argument list that an allow-list admits.
import atexit
import errno
import hashlib
import json
import os
import re
import signal
import socket
import stat as st_mod
import subprocess
import sys
import tempfile
import threading
import time

VERSION = 1
HOME = os.path.realpath(os.path.expanduser("~"))
RW = [HOME + "/src", HOME + "/corvex-orchestrator", HOME + "/cloud-orchestrator"]
RO = RW + [HOME + "/.claude/projects",
           HOME + "/integration-engine/state/needs-you.json",
           HOME + "/.local/state/corvex-host/status.json"]
MAX_BODY = 160 << 20
HEAD_MAX = 16 << 20
PARALLEL = 64
IN = sys.stdin.buffer
OUT = sys.stdout.fileno()
LOCK = threading.Lock()
SLOTS = threading.BoundedSemaphore(PARALLEL)
os.environ["PATH"] = ":".join([HOME + "/.local/bin", HOME + "/.cargo/bin", os.environ.get("PATH", "")])


class Refused(Exception):
    pass


def mtime_ms(st):
    return st.st_mtime_ns // 1000000


# ---------------------------------------------------------------- the jail

def expand(p):
    if p == "~" or p.startswith("~/"):
        return HOME + p[1:]
    return p


def real(p, roots):
    if not isinstance(p, str) or not p or len(p) > 4096 or "\0" in p:
        raise Refused("invalid path")
    p = expand(p)
    if not p.startswith("/"):
        raise Refused("not an absolute path")
    r = os.path.realpath(p)
    for root in roots:
        if r == root or r.startswith(root + "/"):
            return r
    raise Refused("outside the jail: " + r)


def _parts(rp):
    # Every jail root lies under HOME, so each walk starts there.
    if rp == HOME:
        return []
    if not rp.startswith(HOME + "/"):
        raise Refused("outside the jail: " + rp)
    return [x for x in rp[len(HOME) + 1:].split("/") if x]


def _step(fd, name, make=False):
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    try:
        return os.open(name, flags, dir_fd=fd)
    except FileNotFoundError:
        if not make:
            raise
        try:
            os.mkdir(name, 0o777, dir_fd=fd)
        except FileExistsError:
            pass
        return os.open(name, flags, dir_fd=fd)
    except OSError as e:
        # Linux answers ENOTDIR for a link opened with O_DIRECTORY|O_NOFOLLOW.
        link = e.errno in (errno.ELOOP, errno.EMLINK)
        if e.errno == errno.ENOTDIR:
            try:
                link = st_mod.S_ISLNK(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode)
            except OSError:
                link = False
        if link:
            raise Refused("a link stands in the path: " + name)
        raise


def open_dir(rp, make=False):
    # A confined walk: one folder at a time from HOME, never through a link,
    # so a link swapped in after `real` looked is refused, not followed.
    fd = os.open(HOME, os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0))
    try:
        for name in _parts(rp):
            nfd = _step(fd, name, make)
            os.close(fd)
            fd = nfd
        return fd
    except BaseException:
        os.close(fd)
        raise


def split_name(rp):
    folder, name = rp.rsplit("/", 1)
    return folder or "/", name


def open_file(rp):
    folder, name = split_name(rp)
    dfd = open_dir(folder)
    try:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0),
                         dir_fd=dfd)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.EMLINK):
                raise Refused("not a file")
            raise
    finally:
        os.close(dfd)
    st = os.fstat(fd)
    if not st_mod.S_ISREG(st.st_mode):
        os.close(fd)
        raise Refused("not a file")
    return fd, st


def lstat_in(rp):
    folder, name = split_name(rp)
    dfd = open_dir(folder)
    try:
        return os.stat(name, dir_fd=dfd, follow_symlinks=False)
    finally:
        os.close(dfd)


def last_name(p):
    name = p.rstrip("/").rsplit("/", 1)[-1] if p.rstrip("/") else ""
    if p.endswith("/") or name in ("", ".", ".."):
        raise Refused("invalid path")
    return name


def parent_of(p):
    p = expand(p) if isinstance(p, str) else p
    if not isinstance(p, str) or not p or len(p) > 4096 or "\0" in p:
        raise Refused("invalid path")
    if not p.startswith("/"):
        raise Refused("not an absolute path")
    name = last_name(p)
    return p[:len(p) - len(name)].rstrip("/") or "/", name


def _excl(dfd, name, mode):
    # A name of ours that is already there (a crash, or something planted) is
    # unlinked, never opened: O_EXCL|O_NOFOLLOW refuses links and files alike.
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    try:
        return os.open(name, flags, mode, dir_fd=dfd)
    except FileExistsError:
        os.unlink(name, dir_fd=dfd)
        return os.open(name, flags, mode, dir_fd=dfd)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


# ---------------------------------------------------------------- replies

def _wide_pipe(fd):
    # Linux pipes hold 64 KiB by default; a wider one moves large bodies in
    # fewer wake-ups. Elsewhere, or when refused, the default stays.
    try:
        import fcntl
        fcntl.fcntl(fd, 1031, 1 << 20)  # F_SETPIPE_SZ
    except (ImportError, OSError, ValueError):
        pass


def reply(head, data=b""):
    head["len"] = len(data)
    line = json.dumps(head, separators=(",", ":"), ensure_ascii=True).encode() + b"\n"
    with LOCK:
        if data and len(data) < 65536:
            _write_all(OUT, line + data)
        else:
            _write_all(OUT, line)
            if data:
                _write_all(OUT, data)


def one(q, body):
    rid = q.get("id")
    try:
        op = OPS.get(q.get("op")) if isinstance(q.get("op"), str) else None
        if op is None:
            raise Refused("unknown op")
        head, data = op(q, body)
        head["id"] = rid
        head["ok"] = True
        reply(head, data)
    except Refused as e:
        reply({"id": rid, "ok": False, "refused": True, "err": str(e)})
    except FileNotFoundError:
        reply({"id": rid, "ok": False, "missing": True, "err": "missing"})
    except Exception as e:
        try:
            reply({"id": rid, "ok": False, "err": type(e).__name__ + ": " + str(e)})
        except Exception:
            pass


def _serve(q, body):
    try:
        one(q, body)
    finally:
        SLOTS.release()


def main():
    while True:
        line = IN.readline(HEAD_MAX + 1)
        if not line or not line.endswith(b"\n"):
            return  # the end of input, or a head line over 16 MiB
        try:
            q = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if not isinstance(q, dict):
            continue
        n = q.get("len")
        if n is None:
            n = 0
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            continue
        if n > MAX_BODY:
            while n > 0:
                got = IN.read(min(n, 1 << 20))
                if not got:
                    return
                n -= len(got)
            reply({"id": q.get("id"), "ok": False, "refused": True, "err": "request body too large"})
            continue
        body = IN.read(n) if n else b""
        if len(body) < n:
            return
        SLOTS.acquire()
        t = threading.Thread(target=_serve, args=(q, body), daemon=True)
        t.start()


# ---------------------------------------------------------------- the runner

def run(argv, cwd, env, mx, stdin=b"", limit=120, group=False):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=group, close_fds=True)
    state = {"timeout": False, "cut": False, "err": b""}

    def feed():
        try:
            if stdin:
                p.stdin.write(stdin)
        except Exception:
            pass
        try:
            p.stdin.close()
        except Exception:
            pass

    def drain():
        try:
            while True:
                b = p.stderr.read1(65536) if hasattr(p.stderr, "read1") else p.stderr.read(65536)
                if not b:
                    break
                state["err"] = (state["err"] + b)[-65536:]
        except Exception:
            pass

    def expire():
        state["timeout"] = True
        try:
            if group:
                os.killpg(p.pid, signal.SIGKILL)
            else:
                p.kill()
        except Exception:
            pass

    tf = threading.Thread(target=feed, daemon=True)
    td = threading.Thread(target=drain, daemon=True)
    tf.start()
    td.start()
    timer = threading.Timer(limit, expire)
    timer.daemon = True
    timer.start()
    chunks = []
    got = 0
    try:
        while got <= mx:
            b = p.stdout.read1(min(1 << 20, mx + 1 - got))
            if not b:
                break
            chunks.append(b)
            got += len(b)
            if got > mx:
                state["cut"] = True
                try:
                    p.kill()
                except Exception:
                    pass
                break
    finally:
        code = p.wait()
        timer.cancel()
        try:
            p.stdout.close()
        except Exception:
            pass
        tf.join(1)
        td.join(1)
    for f in (p.stderr, p.stdin):
        try:
            f.close()
        except Exception:
            pass
    out = b"".join(chunks)[:mx]
    head = {"code": code, "stderr": state["err"][-4000:].decode("utf-8", "replace"),
            "cut": state["cut"], "timeout": state["timeout"], "ms": int((time.monotonic() - t0) * 1000)}
    return head, out


def ceiling(q, default):
    mx = q.get("max", default)
    if isinstance(mx, bool) or not isinstance(mx, int):
        mx = default
    return max(0, min(mx, MAX_BODY))


# ---------------------------------------------------------------- hello and files

def op_hello(q, body):
    return {"home": HOME, "version": VERSION, "pid": os.getpid()}, b""


def _item(p):
    try:
        rp = real(p, RO)
    except Refused as e:
        return {"path": p, "exists": False, "refused": str(e)}
    try:
        fd = open_dir(split_name(rp)[0]) if rp != HOME else None
        try:
            name = split_name(rp)[1]
            s = os.stat(name, dir_fd=fd, follow_symlinks=False) if fd is not None else os.stat(rp)
        finally:
            if fd is not None:
                os.close(fd)
        if st_mod.S_ISLNK(s.st_mode):
            raise Refused("a link")
    except (OSError, Refused):
        return {"path": p, "real": rp, "exists": False}
    return {"path": p, "real": rp, "exists": True, "dir": st_mod.S_ISDIR(s.st_mode),
            "file": st_mod.S_ISREG(s.st_mode), "size": s.st_size, "mtime_ms": mtime_ms(s),
            "mode": s.st_mode & 0o7777}


def op_stat(q, body):
    paths = q.get("paths") or []
    if not isinstance(paths, list):
        raise Refused("paths must be a list")
    return {"items": [_item(p) for p in paths[:5000]]}, b""


def _int(v, default):
    return v if isinstance(v, int) and not isinstance(v, bool) else default


def op_read(q, body):
    rp = real(q["path"], RO)
    fd, s = open_file(rp)
    try:
        size, mt = s.st_size, mtime_ms(s)
        head = {"real": rp, "size": size, "mtime_ms": mt}
        if q.get("if_size") is not None and q.get("if_mtime") is not None \
                and q.get("if_size") == size and q.get("if_mtime") == mt:
            head["unchanged"] = True
            return head, b""
        off = max(0, _int(q.get("off"), 0))
        mx = ceiling(q, MAX_BODY)
        if q.get("tail") is True:
            off = max(0, size - mx)
        elif size - off > mx and q.get("partial") is not True:
            head["too_large"] = True
            return head, b""
        # A regular file answers one read whole (up to 2 GiB), so the body is
        # normally one buffer, filled once.
        want = max(0, min(mx, size - off))
        chunks = []
        got = 0
        while got < want:
            b = os.pread(fd, want - got, off + got)
            if not b:
                break
            chunks.append(b)
            got += len(b)
        head["off"] = off
        return head, chunks[0] if len(chunks) == 1 else b"".join(chunks)
    finally:
        os.close(fd)


def op_list(q, body):
    rp = real(q["path"], RO)
    fd = open_dir(rp)
    entries = []
    try:
        with os.scandir(fd) as it:
            for e in it:
                if len(entries) >= 20000:
                    break
                try:
                    s = e.stat(follow_symlinks=False)
                    link = st_mod.S_ISLNK(s.st_mode)
                    entries.append({"name": e.name, "dir": e.is_dir(), "file": e.is_file(), "link": link,
                                    "size": s.st_size, "mtime_ms": mtime_ms(s)})
                except OSError:
                    pass
    finally:
        os.close(fd)
    return {"real": rp, "entries": entries}, b""


def _folder_rw(p, mkdirs=False):
    folder, name = parent_of(p)
    rf = real(folder, RW)
    if mkdirs:
        os.close(open_dir(rf, make=True))
        rf = real(folder, RW)
    return rf, name


def op_write(q, body):
    rf, name = _folder_rw(q["path"], q.get("mkdirs") is True)
    mode = None
    if q.get("mode_from"):
        try:
            mode = lstat_in(real(q["mode_from"], RW)).st_mode & 0o7777
        except (OSError, Refused):
            mode = None
    dfd = open_dir(rf)
    tmp = name + ".cloud-tmp-" + str(threading.get_ident())
    try:
        fd = _excl(dfd, tmp, 0o666)
        try:
            if mode is not None:
                os.fchmod(fd, mode)
            _write_all(fd, body)
        finally:
            os.close(fd)
        os.rename(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
        s = os.stat(name, dir_fd=dfd, follow_symlinks=False)
        return {"real": rf.rstrip("/") + "/" + name, "size": s.st_size, "mtime_ms": mtime_ms(s)}, b""
    finally:
        try:
            os.unlink(tmp, dir_fd=dfd)
        except OSError:
            pass
        os.close(dfd)


def op_create(q, body):
    # A new file only: the folder is reached by the confined walk, and the
    # name is created with O_EXCL|O_NOFOLLOW, so nothing already there (a
    # file, a folder, a link) is ever replaced or followed.
    rf, name = _folder_rw(q["path"], q.get("mkdirs") is True)
    mode = _int(q.get("mode"), 0o600) & 0o777
    dfd = open_dir(rf)
    try:
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
        try:
            fd = os.open(name, flags, mode, dir_fd=dfd)
        except FileExistsError:
            raise Refused("already there")
        try:
            os.fchmod(fd, mode)
            _write_all(fd, body)
            os.fsync(fd)
        except BaseException:
            os.close(fd)
            try:
                os.unlink(name, dir_fd=dfd)
            except OSError:
                pass
            raise
        os.close(fd)
        s = os.stat(name, dir_fd=dfd, follow_symlinks=False)
        return {"real": rf.rstrip("/") + "/" + name, "size": s.st_size, "mtime_ms": mtime_ms(s)}, b""
    finally:
        os.close(dfd)


def op_remove(q, body):
    # The name is unlinked in its resolved folder: a link is removed itself,
    # never the file it points to.
    rf, name = _folder_rw(q["path"])
    dfd = open_dir(rf)
    try:
        s = os.stat(name, dir_fd=dfd, follow_symlinks=False)
        if st_mod.S_ISDIR(s.st_mode):
            raise Refused("a folder")
        os.unlink(name, dir_fd=dfd)
    finally:
        os.close(dfd)
    return {}, b""


def op_copy(q, body):
    src = real(q["from"], RW)
    rf, name = _folder_rw(q["to"])
    sfd, _ = open_file(src)
    try:
        dfd = open_dir(rf)
    except BaseException:
        os.close(sfd)
        raise
    tmp = ".cloud-copy-%d-%d" % (os.getpid(), threading.get_ident())
    try:
        fd = _excl(dfd, tmp, 0o600)
        try:
            os.fchmod(fd, 0o600)
            while True:
                b = os.read(sfd, 1 << 20)
                if not b:
                    break
                _write_all(fd, b)
        finally:
            os.close(fd)
        os.rename(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    finally:
        try:
            os.unlink(tmp, dir_fd=dfd)
        except OSError:
            pass
        os.close(dfd)
        os.close(sfd)
    return {}, b""


def folder_rw(p):
    rp = real(p, RW)
    os.close(open_dir(rp))
    return rp


# ---------------------------------------------------------------- git

GIT_OFFERED = ("rev-parse", "ls-files", "status", "diff", "show", "log", "cat-file", "ls-tree", "config",
               "diff-tree", "merge-base", "for-each-ref", "add", "write-tree")
GIT_INDEX_ONLY = ("add", "write-tree")
GIT_REFUSED = ("--upload-pack", "--receive-pack", "--exec", "--ext-diff", "--output", "--textconv",
               "--open-files-in-pager", "--no-index", "--git-dir", "--work-tree")
GIT_NO_CONV = ("diff", "log", "show", "diff-tree")
# Subcommands that read working-tree files through the repository's clean
# filters: staging, and comparing the tree with the index.
GIT_READS_FILES = ("add", "diff", "status")
# Subcommands that take paths. git diff turns to comparing plain files by
# itself when a path lies outside the repository, so each path must lie in
# the jail.
GIT_PATHS = ("diff", "diff-tree", "log", "show", "status", "ls-files", "ls-tree", "add")
# Options of git config that read another file than the repository's.
GIT_CONFIG_FILES = ("--file", "--blob", "--system", "--global", "--includes")
GIT_DROP = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
            "GIT_EXTERNAL_DIFF")


def git_env():
    env = dict(os.environ)
    for k in GIT_DROP:
        env.pop(k, None)
    env.update({"GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0", "GIT_PAGER": "cat", "PAGER": "cat"})
    return env


def filters_off(cwd, env):
    # A repository's filter.<name>.clean/process would run while staging into
    # our index; every filter it names is emptied (and not required) for that run.
    head, out = run(["git", "-c", "core.fsmonitor=false", "config", "--name-only", "--get-regexp",
                     r"^filter\..*\.(clean|smudge|process|required)$"], cwd, env, 1 << 20, limit=20)
    names = set()
    for line in out.decode("utf-8", "replace").splitlines():
        m = re.match(r"^filter\.(.+)\.(clean|smudge|process|required)$", line.strip())
        if m:
            names.add(m.group(1))
    args = []
    for n in sorted(names):
        for key, val in (("clean", ""), ("smudge", ""), ("process", ""), ("required", "false")):
            args += ["-c", "filter.%s.%s=%s" % (n, key, val)]
    return args


def config_reads_elsewhere(a):
    # git config takes any unambiguous abbreviation of a long option
    # ("--fil" is "--file") and "-f" with its value attached.
    if a.startswith("-f"):
        return True
    name = a.split("=", 1)[0]
    return len(name) > 2 and name.startswith("--") and any(o.startswith(name) for o in GIT_CONFIG_FILES)


def git_paths_jailed(cwd, args):
    # Every argument after "--", and before it every non-option that names
    # something on disk, is absolute or climbs with "..", is a path: it must
    # resolve inside the jail. Revisions name nothing on disk and pass.
    after = False
    for a in args[1:]:
        if not after and a == "--":
            after = True
            continue
        if not after and a.startswith("-"):
            continue
        if not after and not (a.startswith("/") or ".." in a.split("/")
                              or os.path.lexists(os.path.join(cwd, a))):
            continue
        real(os.path.join(cwd, a), RW)


def op_git(q, body):
    cwd = folder_rw(q["cwd"])
    args = [str(a) for a in (q.get("args") or [])]
    first = args[0] if args else ""
    if first not in GIT_OFFERED:
        raise Refused("git " + first + " is not offered")
    if any(a.startswith(GIT_REFUSED) for a in args):
        raise Refused("git option not offered")
    if first == "config" and (len(args) < 2 or args[1] not in ("--get", "--get-all")):
        raise Refused("git config only reads")
    if first == "config" and any(config_reads_elsewhere(a) for a in args[1:]):
        raise Refused("git config reads only the repository's settings")
    if first in GIT_PATHS:
        git_paths_jailed(cwd, args)
    if first == "cat-file" and any(a == "--filters" or a.startswith("--filters=") for a in args[1:]):
        raise Refused("git option not offered")
    env = git_env()
    idx = (q.get("env") or {}).get("GIT_INDEX_FILE") if isinstance(q.get("env"), dict) else None
    if idx:
        idx = expand(str(idx))
        folder, name = idx.rsplit("/", 1) if "/" in idx else ("", idx)
        if ".cloud-" not in name:
            raise Refused("only the app's temporary index")
        env["GIT_INDEX_FILE"] = real(folder, RW).rstrip("/") + "/" + name
    elif first in GIT_INDEX_ONLY:
        raise Refused("git " + first + " only into the app's temporary index")
    pre = ["git", "-c", "core.fsmonitor=false", "-c", "diff.external=", "-c", "core.pager=cat"]
    if first in GIT_READS_FILES:
        pre += filters_off(cwd, env)
    if first in GIT_NO_CONV:
        args = [first, "--no-textconv", "--no-ext-diff"] + args[1:]
    head, out = run(pre + args, cwd, env, ceiling(q, 32 << 20), body)
    return head, out


# ---------------------------------------------------------------- the companion

SAFE_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9 _./:@#-]{0,399}")
SESSION_ID = re.compile(r"[A-Za-z0-9._:][A-Za-z0-9._:-]{0,127}")
REV_SHOW = re.compile(r"git show '[A-Za-z0-9._/~^@{}-]+:[^'\0\n]*'")
NUMBER = re.compile(r"[1-9][0-9]{0,8}")
TASK_NO = NUMBER
BUS_TO = re.compile(r"#[A-Za-z0-9][A-Za-z0-9_.-]{0,63}/[A-Za-z0-9][A-Za-z0-9_.-]{0,63}|[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}")
CATEGORY = re.compile(r"[a-z][a-z_-]{0,31}")
AGENT_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}")
LABEL_LIST = re.compile(r"[a-z0-9][a-z0-9-]{0,31}(,[a-z0-9][a-z0-9-]{0,31}){0,15}")
LSP = {"typescript": ["typescript-language-server", "--stdio"], "rust": ["rust-analyzer"]}
EXACT = [
    ["knowledge", "export", "--format", "json"], ["cloud", "docs", "list", "--json"], ["docs", "list", "--json"],
    ["cloud", "status", "--json"], ["cloud", "status", "--json", "--contract", "local-read/1"],
    ["cloud", "status"], ["cloud", "tasks", "list", "--json"], ["tasks", "list", "--json"],
    ["tasks", "list", "--json", "--local"],
    ["presence", "list", "--json", "--all", "--all-projects"], ["cloud", "presence", "--json"],
    ["agent", "list", "--json"], ["client", "--help"],
]


def full(rx, v):
    return isinstance(v, str) and rx.fullmatch(v) is not None


def num(v, most):
    return full(NUMBER, v) and int(v) <= most


def text_ok(v, most=500):
    return isinstance(v, str) and 1 <= len(v) <= most and not any(c in v for c in "\0\r\n")


def under(root, p, roots):
    p = expand(p)
    return real(p if p.startswith("/") else root.rstrip("/") + "/" + p, roots)


def pairs(w, allowed, required):
    if len(w) % 2:
        return None
    seen = {}
    for i in range(0, len(w), 2):
        f, v = w[i], w[i + 1]
        if f not in allowed or f in seen or "\0" in v or len(v) > 65536:
            return None
        seen[f] = v
    if any(r not in seen for r in required):
        return None
    return seen


def cv_call_args(tool, root, text):
    try:
        a = json.loads(text)
    except (ValueError, RecursionError):
        raise Refused("bad arguments")
    if not isinstance(a, dict):
        raise Refused("bad arguments")
    if tool == "ctx_shell":
        if not set(a) <= {"command", "raw", "cwd"}:
            raise Refused("bad arguments")
        if not full(REV_SHOW, a.get("command")):
            raise Refused("ctx_shell only shows a file's earlier version")
        c = a.get("cwd")
        if c is not None and not isinstance(c, str):
            raise Refused("bad arguments")
        under(root, c, RW) if c else real(root, RW)
    else:
        if not set(a) <= {"path", "raw", "mode", "depth", "show_hidden"}:
            raise Refused("bad arguments")
        if "path" in a:
            if not isinstance(a["path"], str):
                raise Refused("bad arguments")
            under(root, a["path"], RO)


def cv_shape(w, cwd):
    """True when the words after cor-vex form an offered shape (checks may refuse)."""
    n = len(w)
    if w in EXACT:
        return True
    if n == 6 and w[0] == "call" and w[1] in ("ctx_read", "ctx_tree", "ctx_shell") and w[2] == "--project-root" \
            and w[4] == "--json":
        real(w[3], RW)
        cv_call_args(w[1], w[3], w[5])
        return True
    if n == 11 and w[:3] == ["client", "fs-write", "--json"] and w[3] == "--session" and w[5] == "--agent" \
            and w[7] == "--project-root" and w[9] == "--path":
        real(w[8], RW)
        real(w[8].rstrip("/") + "/" + w[10], RW)
        return True
    if n == 14 and w[:8] == ["client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp",
                            "--project-root"] and w[9] == "--cwd" and w[11] == "--" and w[13] == "--version" \
            and w[8] == w[10] and w[12] in [v[0] for v in LSP.values()]:
        real(w[8], RW)
        return True
    if n == 3 and w[:2] == ["editor-signal", "--file"]:
        under(cwd, w[2], RO)
        return True
    lead = w[1:] if w[:1] == ["cloud"] else w
    m = len(lead)
    if w[:2] == ["tasks", "decide"] and n in (5, 7) and full(TASK_NO, w[2]) and w[3] in ("--accept", "--decline") \
            and w[-1] == "--json" and (n == 5 or (w[4] == "--reason" and text_ok(w[5]))):
        return True
    if w[:2] == ["tasks", "verify"] and n in (6, 8) and full(TASK_NO, w[2]) and w[3] == "--verdict" \
            and w[4] in ("accept", "reject") and w[-1] == "--json" \
            and (n == 6 or (w[5] == "--findings" and text_ok(w[6]))):
        return True
    if n == 6 and w[:2] == ["tasks", "stop"] and full(TASK_NO, w[2]) and w[3] == "--reason" and text_ok(w[4]) \
            and w[5] == "--json":
        return True
    if lead[:2] == ["tasks", "priority"] and m in (6, 7, 8) and full(TASK_NO, lead[2]) \
            and lead[3] == "--priority" and lead[4] in ("high", "normal") and lead[-1] == "--json" \
            and (m == 6 or (m == 7 and lead[5] == "--clear-labels")
                 or (m == 8 and lead[5] == "--labels" and full(LABEL_LIST, lead[6]))):
        return True
    if n == 5 and w[:4] == ["knowledge", "list", "--json", "--limit"] and num(w[4], 1000):
        return True
    if n in (7, 9) and w[:4] == ["knowledge", "list", "--json", "--limit"] and num(w[4], 1000) \
            and w[5] == "--category" and full(SAFE_ID, w[6]) \
            and (n == 7 or (w[7] == "--query" and full(SAFE_ID, w[8]))):
        return True
    if n == 6 and w[:2] == ["knowledge", "related"] and full(SAFE_ID, w[2]) and w[3:5] == ["--json", "--depth"] \
            and w[5] in ("1", "2", "3"):
        return True
    if m == 4 and lead[:2] == ["docs", "show"] and full(SAFE_ID, lead[2]) and lead[3] == "--json":
        return True
    if n == 6 and w[:5] == ["bus", "list", "--json", "--all", "--limit"] and re.fullmatch(r"[0-9]+", w[5]) \
            and 1 <= int(w[5]) <= 2000:
        return True
    if n == 7 and w[:4] == ["bus", "list", "--json", "--limit"] and num(w[4], 2000) and w[5] == "--project-root":
        real(w[6], RO)
        return True
    if n == 5 and w[:3] == ["cloud", "tasks", "show"] and full(NUMBER, w[3]) and w[4] == "--json":
        return True
    if n == 7 and w[:4] == ["activity", "list", "--json", "--session"] and full(SESSION_ID, w[4]) \
            and w[5] == "--limit" and num(w[6], 1000):
        return True
    if lead[:2] == ["tasks", "propose"]:
        if pairs(lead[2:], ("--title", "--goal", "--acceptance"), ("--title", "--acceptance")) is None:
            return False
        return True
    if w[:3] == ["bus", "post", "--json"]:
        rest = w[3:]
        if rest[:1] == ["--as"]:
            if len(rest) < 2 or not full(AGENT_ID, rest[1]):
                raise Refused("bad agent")
            rest = rest[2:]
        targets = 0
        if rest[:1] == ["--broadcast"]:
            rest = rest[1:]
            targets = 1
        else:
            while rest[:1] == ["--to"]:
                if len(rest) < 2 or not full(BUS_TO, rest[1]):
                    return False
                rest = rest[2:]
                targets += 1
        if not targets:
            raise Refused("bus post needs --to or --broadcast")
        got = pairs(rest, ("--message", "--thread", "--category", "--project-root"), ("--message", "--project-root"))
        if got is None:
            return False
        if "--category" in got and not full(CATEGORY, got["--category"]):
            raise Refused("bad category")
        if "--thread" in got and not full(SAFE_ID, got["--thread"]):
            raise Refused("bad thread")
        real(got["--project-root"], RW)
        return True
    if n == 9 and w[:3] == ["cloud", "link", "--vault"] \
            and w[4:8] == ["--bring-local", "--leave-unsettled-local", "--json", "--project-root"]:
        v = w[3]
        if "/" not in v or v.startswith("-") or any(ord(c) < 32 or 127 <= ord(c) < 160 for c in v):
            return False
        real(w[8], RW)
        return True
    return False


def cv_check(argv, cwd):
    w = argv[1:]
    if not cv_shape(w, cwd):
        raise Refused("cor-vex " + " ".join(w[:2]) + " is not offered")


def op_exec(q, body):
    cwd = folder_rw(q["cwd"])
    argv = [str(a) for a in (q.get("argv") or [])]
    first = argv[0] if argv else ""
    if first in ("gh", "glab", "tea"):
        return forge_exec(q, argv, cwd)
    if first != "cor-vex":
        raise Refused("not offered: " + first)
    cv_check(argv, cwd)
    env = dict(os.environ)
    extra = q.get("env")
    if extra:
        if not isinstance(extra, dict) or list(extra) != ["COR_VEX_SESSION_ID"] \
                or not full(SESSION_ID, extra["COR_VEX_SESSION_ID"]):
            raise Refused("env not offered")
        env["COR_VEX_SESSION_ID"] = extra["COR_VEX_SESSION_ID"]
    if q.get("dry") is True:
        return {"offered": True}, b""
    return run(argv, cwd, env, ceiling(q, 16 << 20), body)


# ---------------------------------------------------------------- forges

SEGMENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,99}")
HOST_LABEL = re.compile(r"[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?")
SHA40 = re.compile(r"[0-9a-f]{40}")
ID = r"[1-9][0-9]{0,15}"
NUMBER_F = re.compile(r"[1-9][0-9]{0,8}")
BRANCH = re.compile(r"(?!-)[A-Za-z0-9._/+-]{1,250}")
BRANCH_Q = r"(?:[A-Za-z0-9._~-]|%[0-9A-F]{2}){1,750}"
VERDICT = re.compile(r"Review verdict: (ACCEPT|REQUEST CHANGES) \(head [0-9a-f]{40}\)(\n\nReason: [^\x00-\x1f\x7f]{1,1000})?")
TEA_LOGIN = re.compile(r"[A-Za-z0-9._][A-Za-z0-9._-]{0,63}")
GITHUB = "github.com"
GITLAB = "gitlab.com"
TEA_PUBLIC = ("codeberg.org", "gitea.com")
GH_FIELDS = ("number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,labels,mergeable,"
             "statusCheckRollup,files,author,createdAt,updatedAt,body,reviewDecision")
GH_VIEW_FIELDS = ("number,title,body,url,author,createdAt,updatedAt,headRefName,headRefOid,baseRefName,"
                  "isCrossRepository,isDraft,labels,mergeable,reviewDecision,statusCheckRollup,files,comments")
GH_FROM_FIELDS = "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,author"
NO_FORGE = "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)"


def remote_of(url):
    if not isinstance(url, str) or not url or any(c.isspace() or ord(c) < 32 or ord(c) == 127 for c in url):
        return None
    if "://" in url:
        scheme, rest = url.split("://", 1)
        if scheme.lower() not in ("https", "http", "ssh", "git") or "/" not in rest:
            return None
        auth, path = rest.split("/", 1)
        host = auth.rsplit("@", 1)[-1]
        if ":" in host:
            host, port = host.split(":", 1)
            if not port.isdigit() or not port.isascii():
                return None
    else:
        if ":" not in url:
            return None
        auth, path = url.split(":", 1)
        if "@" in auth:
            user, host = auth.split("@", 1)
            if not full(SEGMENT, user):
                return None
        else:
            host = auth
    host = host.lower()
    if not 1 <= len(host) <= 253 or not all(full(HOST_LABEL, x) for x in host.split(".")):
        return None
    path = path.strip("/")
    if path.endswith(".git"):
        path = path[:-4]
    segs = path.split("/")
    if not all(full(SEGMENT, s) for s in segs) or "." in segs[0]:
        return None
    return host, segs


def _read_config(path):
    try:
        with open(path, "rb") as f:
            return f.read(1 << 20).decode("utf-8", "replace")
    except OSError:
        return None


def _cfg_home():
    x = os.environ.get("XDG_CONFIG_HOME")
    return x if x else HOME + "/.config"


def glab_hosts():
    folders = []
    if os.environ.get("GLAB_CONFIG_DIR"):
        folders.append(os.environ["GLAB_CONFIG_DIR"])
    folders += [_cfg_home() + "/glab-cli", HOME + "/Library/Application Support/glab-cli", HOME + "/.config/glab-cli"]
    hosts = set()
    for d in folders:
        text = _read_config(d + "/config.yml")
        if text is None:
            continue
        inside, level = False, None
        for line in text.splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            ind = len(line) - len(line.lstrip(" \t"))
            if ind == 0:
                inside = line.strip() == "hosts:"
                level = None
                continue
            if not inside:
                continue
            if level is None:
                level = ind
            if ind == level and line.rstrip().endswith(":"):
                hosts.add(line.strip()[:-1].strip().strip("\"'").lower())
    return hosts


def _host_only(v):
    v = v.strip()
    if "://" in v:
        v = v.split("://", 1)[1]
    v = v.split("/", 1)[0].rsplit("@", 1)[-1]
    return v.split(":", 1)[0].lower()


def tea_logins():
    out = []
    seen = set()
    for d in (_cfg_home() + "/tea", HOME + "/Library/Application Support/tea", HOME + "/.config/tea"):
        if d in seen:
            continue
        seen.add(d)
        text = _read_config(d + "/config.yml")
        if text is None:
            continue
        inside, item = False, None
        items = []
        for line in text.splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if not line[0].isspace() and not line.startswith("- "):
                inside = line.strip() == "logins:"
                continue
            if not inside:
                continue
            s = line.strip()
            if s.startswith("- "):
                item = {}
                items.append(item)
                s = s[2:].strip()
            if item is None or ":" not in s:
                continue
            k, v = s.split(":", 1)
            k = k.strip()
            if k in ("name", "url"):
                item[k] = v.strip().strip("\"'")
        for it in items:
            name, url = it.get("name"), it.get("url")
            if not name or not url or not full(TEA_LOGIN, name) or name.startswith("-") or "://" not in url:
                continue
            host = _host_only(url)
            if host:
                out.append((name, host))
    return out


def tea_login(host):
    for name, h in tea_logins():
        if h == host:
            return name
    return None


def origin_of(cwd):
    env = dict(os.environ)
    for k in ("GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS"):
        env.pop(k, None)
    env.update({"GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0"})
    p = subprocess.run(["git", "-c", "core.fsmonitor=false", "config", "--get", "remote.origin.url"], cwd=cwd,
                       env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=20)
    got = remote_of(p.stdout.decode("utf-8", "replace").strip()) if p.returncode == 0 else None
    if got:
        host, segs = got
        label = host.split(".", 1)[0]
        if host == GITHUB and len(segs) == 2:
            return "gh", host, "/".join(segs)
        if (host == GITLAB or label == "gitlab" or label.startswith("gitlab-")) and 2 <= len(segs) <= 6:
            return "glab", host, "/".join(segs)
        if len(segs) == 2 and (host in TEA_PUBLIC or label in ("gitea", "forgejo")
                               or label.startswith(("gitea-", "forgejo-"))
                               or any(h == host for _, h in tea_logins())):
            return "tea", host, "/".join(segs)
    raise Refused(NO_FORGE)


def _glab_path(path, project):
    if path in ("user", "projects/" + project):
        return True
    pre = "projects/" + re.escape(project) + "/"
    tails = [r"pipelines/%s/jobs\?per_page=100" % ID, r"jobs/%s/trace" % ID,
             r"merge_requests/%s/diffs\?per_page=100&page=%s" % (ID, ID),
             r"merge_requests/%s/notes\?per_page=100&sort=desc&order_by=created_at" % ID,
             r"uploads/[0-9a-f]{32}/[A-Za-z0-9][A-Za-z0-9._-]{0,119}",
             r"merge_requests\?state=opened&source_branch=%s&per_page=20" % BRANCH_Q]
    for t in tails:
        if re.fullmatch(pre + t, path):
            return not t.startswith("uploads") or path.endswith(".png")
    return False


def _tea_path(path, repo):
    if path in ("user", "repos/" + repo):
        return True
    pre = "repos/" + re.escape(repo) + "/"
    tails = [r"pulls\?state=open&sort=recentupdate&limit=50", r"pulls/%s" % ID, r"pulls/%s\.diff" % ID,
             r"pulls/%s/files\?limit=50&page=%s" % (ID, ID), r"issues/%s/comments\?limit=50&page=%s" % (ID, ID),
             r"commits/[0-9a-fA-F]{40}/status"]
    return any(re.fullmatch(pre + t, path) for t in tails)


def _json_obj(text):
    try:
        v = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return v if isinstance(v, dict) else None


def forge_argv(argv, cwd):
    client, host, repo = origin_of(cwd)
    if argv[0] != client:
        raise Refused(argv[0] + " does not match the folder's origin")
    a = argv[1:]
    n = len(a)
    ok = False
    if client == "glab":
        extra = {"GITLAB_HOST": host}
        if a == ["mr", "list", "-R", repo, "-F", "json", "-P", "50"]:
            ok = True
        elif n == 7 and a[:2] == ["mr", "view"] and full(NUMBER_F, a[2]) and a[3:] == ["-R", repo, "-F", "json"]:
            ok = True
        elif n == 10 and a[:2] == ["mr", "merge"] and full(NUMBER_F, a[2]) and a[3:6] == ["-R", repo, "--sha"] \
                and full(SHA40, a[6]) and a[7:] == ["--remove-source-branch", "--auto-merge=false", "--yes"]:
            ok = True
        elif n == 7 and a[:2] == ["mr", "note"] and full(NUMBER_F, a[2]) and a[3:6] == ["-R", repo, "-m"] \
                and full(VERDICT, a[6]):
            ok = True
        elif n == 4 and a[:3] == ["api", "--hostname", host] and _glab_path(a[3], repo.replace("/", "%2F")):
            ok = True
    elif client == "gh":
        extra = {"GH_HOST": GITHUB}
        if n == 4 and a[:3] == ["api", "--hostname", GITHUB] and (
                a[3] in ("user", "repos/" + repo)
                or re.fullmatch("repos/" + re.escape(repo) + r"/commits/[0-9a-fA-F]{40}/check-runs\?per_page=100", a[3])
                or re.fullmatch("repos/" + re.escape(repo) + r"/actions/jobs/%s/logs" % ID, a[3])):
            ok = True
        elif a == ["pr", "list", "-R", repo, "--state", "open", "--limit", "50", "--json", GH_FIELDS]:
            ok = True
        elif n == 12 and a[:5] == ["pr", "list", "-R", repo, "--head"] and full(BRANCH, a[5]) and ".." not in a[5] \
                and a[6:] == ["--state", "open", "--limit", "20", "--json", GH_FROM_FIELDS]:
            ok = True
        elif n == 9 and a[:2] == ["pr", "merge"] and full(NUMBER_F, a[2]) \
                and a[3:7] == ["-R", repo, "--merge", "--match-head-commit"] and full(SHA40, a[7]) \
                and a[8] == "--delete-branch":
            ok = True
        elif n == 7 and a[:2] == ["pr", "view"] and full(NUMBER_F, a[2]) and a[3:] == ["-R", repo, "--json",
                                                                                     GH_VIEW_FIELDS]:
            ok = True
        elif n == 7 and a[:2] == ["pr", "diff"] and full(NUMBER_F, a[2]) and a[3:] == ["-R", repo, "--color", "never"]:
            ok = True
        elif n == 7 and a[:2] == ["pr", "comment"] and full(NUMBER_F, a[2]) and a[3:6] == ["-R", repo, "--body"] \
                and full(VERDICT, a[6]):
            ok = True
    else:
        extra = {}
        if n == 3 and a[:2] == ["api", "-i"] and _tea_path(a[2], repo):
            ok = True
        elif n == 7 and a[:4] == ["api", "-i", "-X", "POST"] and a[4] == "-d":
            d = _json_obj(a[5])
            pre = "repos/" + re.escape(repo) + "/"
            if d is not None and re.fullmatch(pre + r"pulls/%s/merge" % ID, a[6]) \
                    and set(d) == {"Do", "head_commit_id", "delete_branch_after_merge"} and d["Do"] == "merge" \
                    and full(SHA40, d["head_commit_id"]) and d["delete_branch_after_merge"] is True:
                ok = True
            elif d is not None and re.fullmatch(pre + r"issues/%s/comments" % ID, a[6]) and set(d) == {"body"} \
                    and full(VERDICT, d["body"]):
                ok = True
    if not ok:
        raise Refused(" ".join(argv[:3]) + " is not offered")
    return client, host, extra


def glab_env(env, host):
    own = _host_only(os.environ.get("GITLAB_HOST", "")) if os.environ.get("GITLAB_HOST") else ""
    if host != own and host not in glab_hosts():
        for k in ("GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN"):
            env.pop(k, None)
    env["GITLAB_HOST"] = host
    return env


def forge_exec(q, argv, cwd):
    client, host, extra = forge_argv(argv, cwd)
    if q.get("dry") is True:
        return {"offered": True}, b""
    if client == "tea":
        login = tea_login(host)
        if not login:
            raise Refused("tea has no login for " + host + " on the host (sign in with tea login add)")
        argv = argv[:2] + ["--login", login] + argv[2:]
    env = dict(os.environ)
    for k in ("GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GITLAB_URI", "GITLAB_API_HOST", "GITEA_SERVER_URL",
              "GITEA_SERVER_TOKEN"):
        env.pop(k, None)
    env.update({"GH_PROMPT_DISABLED": "1", "GLAB_NO_PROMPT": "1", "NO_COLOR": "1"})
    env.update(extra)
    if client == "glab":
        glab_env(env, host)
    return run(argv, cwd, env, ceiling(q, 8 << 20))


# ---------------------------------------------------------------- the merge update

MR_NAME = "Corvex"
MR_EMAIL = "merge@corvex.invalid"
TRANSIENT = ("timed out", "did not answer", "could not resolve", "connection", "network", "temporarily",
             "unable to access", "index.lock", "cannot lock ref", "early eof", "remote end hung up")
DERIVATIONS = "scripts/derivations.py"
# The app's own update (forges/mr_update.hpp) says the same words.
SCRIPTS_CHANGED = "the branch changes scripts/; regenerate the derived files in a reviewed checkout, nothing pushed"
NO_MERGE_BASE = "the merge base of the branch could not be found, nothing pushed"
BRANCH_OK = re.compile(r"[A-Za-z0-9][A-Za-z0-9._/-]{0,199}")


def branch_ok(b):
    return full(BRANCH_OK, b) and ".." not in b and "//" not in b and "/." not in b \
        and not b.endswith(("/", ".", ".lock"))


def _mr_env():
    env = dict(os.environ)
    for k in ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS"):
        env.pop(k, None)
    env.update({"GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0", "GIT_EDITOR": "true",
                "GIT_MERGE_AUTOEDIT": "no", "LC_ALL": "C"})
    return env


def _git(cwd, args):
    head, out = run(["git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"] + args, cwd, _mr_env(),
                    4 << 20)
    err = head["stderr"]
    if head["timeout"]:
        err = (err + "\ngit did not answer in time").strip()
    return head["code"], out.decode("utf-8", "replace").strip(), err.strip()


def _first(text):
    for line in (text or "").splitlines():
        if line.strip():
            return line.strip()[:300]
    return "failed"


def _mru_fail(why):
    low = why.lower()
    return {"status": "retry" if any(t in low for t in TRANSIENT) else "failed", "reason": why}


def union_commands(ours, theirs):
    segs = ours.split(" && ")
    pos = 0
    for t in theirs.split(" && "):
        if t in segs:
            pos = segs.index(t) + 1
        else:
            segs.insert(pos, t)
            pos += 1
    return " && ".join(segs)


def _test_line(line):
    body = line.rstrip("\r\n")
    stripped = body.lstrip(" \t")
    ind = body[:len(body) - len(stripped)]
    if not stripped.startswith('"test":'):
        return None
    rest = stripped[len('"test":'):].lstrip(" ").rstrip()
    comma = rest.endswith(",")
    if comma:
        rest = rest[:-1]
    try:
        cmd = json.loads(rest)
    except (ValueError, RecursionError):
        return None
    if not isinstance(cmd, str):
        return None
    return ind, comma, cmd


def union_test_list(text):
    lines = text.split("\n")
    lines = [x + "\n" for x in lines[:-1]] + ([lines[-1]] if lines[-1] else [])
    out, ours, theirs = [], [], []
    state = "out"
    done = 0
    for line in lines:
        bare = line.rstrip("\n")
        if state == "out":
            if line.startswith("<<<<<<<"):
                state, ours, theirs = "ours", [], []
            elif line.startswith(("=======", ">>>>>>>", "|||||||")):
                return None
            else:
                out.append(line)
        elif state == "ours":
            if bare == "=======":
                state = "theirs"
            elif line.startswith(("|||||||", "<<<<<<<")):
                return None
            else:
                ours.append(line)
        else:
            if line.startswith(">>>>>>>"):
                if len(ours) != 1 or len(theirs) != 1:
                    return None
                a, b = _test_line(ours[0]), _test_line(theirs[0])
                if a is None or b is None or a[0] != b[0] or a[1] != b[1]:
                    return None
                ending = ours[0][len(ours[0].rstrip("\r\n")):]
                merged = union_commands(a[2], b[2])
                out.append(a[0] + '"test": ' + json.dumps(merged, ensure_ascii=False) + ("," if a[1] else "") + ending)
                done += 1
                state = "out"
            elif line.startswith(("<<<<<<<", "=======", "|||||||")):
                return None
            else:
                theirs.append(line)
    if state != "out" or not done:
        return None
    result = "".join(out)
    try:
        json.loads(result)
    except (ValueError, RecursionError):
        return None
    return result


def _mr_merge(wt, branch, target, sha, base_ref):
    opts = []
    for key, val in (("user.name", MR_NAME), ("user.email", MR_EMAIL)):
        code, out, _ = _git(wt, ["config", "--get", key])
        if code != 0 or not out:
            opts += ["-c", key + "=" + val]
    opts += ["-c", "merge.conflictStyle=merge", "-c", "commit.gpgSign=false"]
    msg = "Merge origin/%s into %s (Corvex: keep accepted work up to date)" % (target, branch)
    code, out, err = _git(wt, opts + ["merge", "--no-ff", "--no-edit", "-m", msg, "refs/remotes/origin/" + target])
    resolved = []
    if code != 0:
        c2, listing, _ = _git(wt, ["diff", "--name-only", "--diff-filter=U", "-z"])
        files = [f for f in listing.split("\0") if f] if c2 == 0 else []
        if not files:
            _git(wt, ["merge", "--abort"])
            return _mru_fail("merge: " + _first(err or out))
        texts = {}
        for f in files:
            if f != "package.json" and not f.endswith("/package.json"):
                texts = None
                break
            try:
                with open(os.path.join(wt, f), "rb") as fh:
                    fixed = union_test_list(fh.read().decode("utf-8"))
            except (OSError, UnicodeDecodeError):
                fixed = None
            if fixed is None:
                texts = None
                break
            texts[f] = fixed
        if texts is None:
            _git(wt, ["merge", "--abort"])
            return {"status": "conflict", "files": files}
        for f, t in texts.items():
            with open(os.path.join(wt, f), "wb") as fh:
                fh.write(t.encode("utf-8"))
            c, _, e = _git(wt, ["add", "--", f])
            if c != 0:
                return _mru_fail("add: " + _first(e))
            resolved.append(f)
        c, o, e = _git(wt, opts + ["commit", "--quiet", "--no-edit", "--no-verify"])
        if c != 0:
            return _mru_fail("commit: " + _first(e or o))
    derived = _mr_derived(wt, target, sha, base_ref, opts)
    if derived is not None:
        return derived
    code, head_sha, err = _git(wt, ["rev-parse", "HEAD"])
    if code != 0:
        return _mru_fail("rev-parse: " + _first(err))
    code, out, err = _git(wt, ["push", "--quiet", "--no-verify", "origin", "HEAD:refs/heads/" + branch])
    if code != 0:
        # git prints "To <remote>" before the refused ref; the line that
        # names the rejection is the one that tells a race from a refusal.
        text = err or out
        named = [x.strip()[:300] for x in text.splitlines() if "rejected" in x.lower()]
        line = named[0] if named else _first(text)
        low = line.lower()
        retry = "rejected" in low and ("fetch first" in low or "non-fast-forward" in low)
        return {"status": "retry" if retry else "failed", "reason": "push: " + line}
    return {"status": "pushed", "head": head_sha, "resolved": resolved}


def _mr_derived(wt, target, sha, base_ref, opts):
    if not os.path.isfile(os.path.join(wt, DERIVATIONS)):
        return None
    # The script runs with the person's rights and its output is pushed: only
    # the target's own copy may run, never one the branch brought or changed.
    code, base, _ = _git(wt, ["merge-base", sha, base_ref])
    if code != 0 or not base:
        return {"status": "failed", "reason": NO_MERGE_BASE}
    code, _, _ = _git(wt, ["diff", "--quiet", base, sha, "--", "scripts/"])
    if code != 0:
        return {"status": "failed", "reason": SCRIPTS_CHANGED}
    lead = DERIVATIONS + " regenerate failed"
    try:
        head, out = run([sys.executable or "python3", "-I", DERIVATIONS, "regenerate", "--since", sha], wt, _mr_env(),
                        1 << 20, limit=420, group=True)
    except OSError as e:
        return {"status": "failed", "reason": lead + " after the merge, nothing pushed: " + str(e)}
    if head["timeout"]:
        return {"status": "failed",
                "reason": lead + " after the merge, nothing pushed: python3 regenerate did not answer in time"}
    if head["code"] != 0:
        last = "no output"
        for src in (head["stderr"], out.decode("utf-8", "replace")):
            lines = [x.strip() for x in src.splitlines() if x.strip()]
            if lines:
                last = lines[-1][:300]
                break
        return {"status": "failed",
                "reason": "%s (exit %d) after the merge, nothing pushed: %s" % (lead, head["code"], last)}
    c, _, e = _git(wt, ["add", "--update"])
    if c != 0:
        return _mru_fail("add: " + _first(e))
    c, _, _ = _git(wt, ["diff", "--cached", "--quiet"])
    if c == 0:
        return None
    c, o, e = _git(wt, opts + ["commit", "--quiet", "--no-verify", "-m",
                               "Regenerate derived files after merging origin/%s (Corvex)" % target])
    if c != 0:
        return _mru_fail("commit: " + _first(e or o))
    return None


def op_mr_update(q, body):
    cwd = folder_rw(q["cwd"])
    origin_of(cwd)
    branch, target, sha = q.get("branch"), q.get("target"), q.get("sha")
    if not branch_ok(branch) or not branch_ok(target) or branch == target:
        return {"status": "failed", "reason": "not a branch the app updates"}, b""
    if not full(SHA40, sha):
        return {"status": "failed", "reason": "no head commit"}, b""
    refspec_of = lambda b: "+refs/heads/%s:refs/remotes/origin/%s" % (b, b)
    code, out, err = _git(cwd, ["fetch", "--quiet", "--no-tags", "origin", refspec_of(branch), refspec_of(target)])
    if code != 0:
        return {"status": "retry", "reason": "fetch: " + _first(err or out)}, b""
    code, got, _ = _git(cwd, ["rev-parse", "--verify", "--quiet", "refs/remotes/origin/%s^{commit}" % branch])
    if code != 0:
        return {"status": "retry", "reason": "the branch is not on origin"}, b""
    if got != sha:
        return {"status": "retry", "reason": "the branch moved since the forge was read"}, b""
    tmp = tempfile.mkdtemp(prefix="cloud-mr-update-")
    wt = os.path.join(tmp, "wt")
    try:
        code, out, err = _git(cwd, ["worktree", "add", "--quiet", "--detach", wt, sha])
        if code != 0:
            return _mru_fail("worktree: " + _first(err or out)), b""
        return _mr_merge(wt, branch, target, sha, "refs/remotes/origin/" + target), b""
    finally:
        _git(cwd, ["worktree", "remove", "--force", wt])
        _rmtree(tmp)
        _git(cwd, ["worktree", "prune"])


def _rmtree(path):
    import shutil
    shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------- freeze

FREEZE = HOME + "/.local/state/corvex-host/freeze.json"
FREEZE_MAX = 4096


def _freeze_folder():
    folder = os.path.dirname(FREEZE)
    if not os.path.isdir(folder):
        return None
    rf = os.path.realpath(folder)
    if not rf.startswith(HOME + "/"):
        raise Refused("outside the jail: " + rf)
    return rf


def op_freeze(q, body):
    doc = None
    if len(body) <= FREEZE_MAX:
        try:
            doc = json.loads(body.decode("utf-8"))
        except (ValueError, RecursionError, UnicodeDecodeError):
            doc = None
    if not isinstance(doc, dict) or doc.get("v") != 1 or isinstance(doc.get("v"), bool) \
            or doc.get("source") != "local" or not isinstance(doc.get("reason"), str) or not doc["reason"]:
        raise Refused("not a freeze")
    rf = _freeze_folder()
    if rf is None:
        return {"frozen": None, "absent": True}, b""
    dfd = open_dir(rf)
    name = os.path.basename(FREEZE)
    try:
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dfd)
            try:
                old = json.loads(os.read(fd, FREEZE_MAX).decode("utf-8"))
            finally:
                os.close(fd)
            if isinstance(old, dict) and isinstance(old.get("since"), str) and old["since"]:
                return {"frozen": old, "kept": True}, b""
        except (OSError, ValueError, RecursionError, UnicodeDecodeError):
            pass
        tmp = "%s.cloud-tmp-%d-%d-%s" % (name, os.getpid(), threading.get_ident(), os.urandom(8).hex())
        try:
            fd = _excl(dfd, tmp, 0o600)
            try:
                _write_all(fd, body)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
        finally:
            try:
                os.unlink(tmp, dir_fd=dfd)
            except OSError:
                pass
    finally:
        os.close(dfd)
    return {"frozen": doc, "kept": False}, b""


def op_thaw(q, body):
    rf = _freeze_folder()
    if rf is None:
        return {}, b""
    dfd = open_dir(rf)
    name = os.path.basename(FREEZE)
    try:
        try:
            s = os.stat(name, dir_fd=dfd, follow_symlinks=False)
        except FileNotFoundError:
            return {}, b""
        if st_mod.S_ISDIR(s.st_mode):
            raise Refused("a folder")
        try:
            os.unlink(name, dir_fd=dfd)
        except FileNotFoundError:
            pass
    finally:
        os.close(dfd)
    return {}, b""


# ---------------------------------------------------------------- language servers

LSP_MAX = 8
LSP_QUEUE = 32 << 20
LSP_BATCH = 8 << 20
LSP_MSG = 64 << 20
LSP_PROCS = {}
LSP_LOCK = threading.Lock()
LSP_NEXT = [1]


class Server:
    def __init__(self, proc, root):
        self.proc = proc
        self.root = root
        self.queue = []
        self.bytes = 0
        self.cond = threading.Condition()
        self.exited = False
        self.wlock = threading.Lock()
        self.elock = threading.Lock()
        self.ended = False


def lsp_end(s, grace=2.0):
    with s.elock:
        if s.ended:
            return
        s.ended = True
    try:
        os.killpg(s.proc.pid, signal.SIGTERM)
    except OSError:
        pass
    try:
        s.proc.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(s.proc.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        s.proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


def _lsp_reader(s):
    f = s.proc.stdout
    try:
        while True:
            length = None
            seen = False
            while True:
                line = f.readline(65536)
                if not line:
                    return
                text = line.strip()
                if not text:
                    if seen:
                        break
                    continue
                seen = True
                if b":" not in text:
                    return
                k, v = text.split(b":", 1)
                if k.strip().lower() == b"content-length":
                    length = int(v.strip())
            if length is None or length < 0 or length > LSP_MSG:
                return
            data = f.read(length)
            if len(data) < length:
                return
            with s.cond:
                s.queue.append(data)
                s.bytes += len(data)
                while s.bytes > LSP_QUEUE and len(s.queue) > 1:
                    s.bytes -= len(s.queue.pop(0))
                s.cond.notify_all()
    except Exception:
        pass
    finally:
        with s.cond:
            s.exited = True
            s.cond.notify_all()
        lsp_end(s, 0)


def _which(name):
    for d in os.environ.get("PATH", "").split(":"):
        p = os.path.join(d or ".", name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def op_lsp_start(q, body):
    root = real(q.get("root"), RW)
    if not os.path.isdir(root):
        raise Refused("not a folder")
    name = q.get("server")
    if name not in LSP:
        raise Refused("language server not offered")
    argv = LSP[name]
    if not _which(argv[0]):
        raise FileNotFoundError(argv[0])
    try:
        head, out = run(["cor-vex", "client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp",
                         "--project-root", root, "--cwd", root, "--", argv[0], "--version"], root, dict(os.environ),
                        1 << 20)
    except FileNotFoundError:
        raise Refused("no Corvex on this host admits language servers")
    verdict = None
    for line in reversed(out.decode("utf-8", "replace").splitlines()):
        doc = _json_obj(line.strip())
        if doc is not None and doc.get("kind") in ("client.exec", "error"):
            verdict = doc
            break
    if verdict is None:
        raise FileNotFoundError(argv[0])
    if verdict.get("kind") == "error":
        err = verdict.get("error") if isinstance(verdict.get("error"), dict) else {}
        if err.get("code") == "forbidden":
            raise Refused(err.get("message") if isinstance(err.get("message"), str) and err["message"] else "refused")
        raise FileNotFoundError(argv[0])
    if verdict.get("exit_code") != 0:
        raise FileNotFoundError(argv[0])
    with LSP_LOCK:
        for sid in [k for k, v in LSP_PROCS.items() if v.exited]:
            del LSP_PROCS[sid]
        if len(LSP_PROCS) >= LSP_MAX:
            raise Refused("too many language servers")
        proc = subprocess.Popen(argv, cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True, close_fds=True)
        s = Server(proc, root)
        sid = str(LSP_NEXT[0])
        LSP_NEXT[0] += 1
        LSP_PROCS[sid] = s
    threading.Thread(target=_lsp_reader, args=(s,), daemon=True).start()
    return {"sid": sid, "pid": proc.pid}, b""


def _server(q):
    with LSP_LOCK:
        s = LSP_PROCS.get(q.get("sid"))
    if s is None:
        raise Refused("no such language server")
    return s


def op_lsp_send(q, body):
    s = _server(q)
    if s.exited:
        raise Refused("the language server ended")
    with s.wlock:
        s.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        s.proc.stdin.flush()
    return {}, b""


def op_lsp_recv(q, body):
    s = _server(q)
    wait = q.get("wait", 20)
    if isinstance(wait, bool) or not isinstance(wait, (int, float)):
        wait = 20
    wait = max(0, min(wait, 25))
    out = []
    with s.cond:
        if not s.queue and not s.exited:
            s.cond.wait(wait)
        size = 0
        while s.queue and (not out or size + len(s.queue[0]) <= LSP_BATCH):
            m = s.queue.pop(0)
            s.bytes -= len(m)
            size += len(m)
            out.append(m)
        exited = s.exited and not s.queue
    return {"exited": exited, "n": len(out)}, b"[" + b",".join(out) + b"]"


def op_lsp_stop(q, body):
    with LSP_LOCK:
        s = LSP_PROCS.pop(q.get("sid"), None)
    if s is not None:
        lsp_end(s)
    return {}, b""


def lsp_end_all():
    with LSP_LOCK:
        servers = list(LSP_PROCS.values())
        LSP_PROCS.clear()
    ts = [threading.Thread(target=lsp_end, args=(s,), daemon=True) for s in servers]
    for t in ts:
        t.start()
    for t in ts:
        t.join(10)


# ---------------------------------------------------------------- the companion socket

QUEEN_ID = re.compile(r"[A-Za-z0-9._:-]{8,128}")
BUS_ROOTS = 16
BUS_FRESH = 60
BUS_PARALLEL = 8
BUS_LOCK = threading.Lock()
BUS = {"pad": None, "sig": None, "cache": {}, "route": None, "print_socket": None}


def cv_data_dirs():
    if os.environ.get("COR_VEX_DATA_DIR"):
        return [os.environ["COR_VEX_DATA_DIR"]]
    data = os.environ.get("XDG_DATA_HOME") or HOME + "/.local/share"
    return [HOME + "/.cor-vex", _cfg_home() + "/cor-vex", data + "/cor-vex"]


def unix_http(sock_path, method, path, body=b"", timeout=10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(sock_path)
        head = "%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: %d\r\n" % (
            method, path, len(body))
        if body:
            head += "Content-Type: application/json\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        got = []
        size = 0
        while size <= 4 << 20:
            b = s.recv(65536)
            if not b:
                break
            got.append(b)
            size += len(b)
    finally:
        s.close()
    raw = b"".join(got)
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ") if lines else []
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if "chunked" in headers.get("transfer-encoding", "").lower():
        out = b""
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            try:
                n = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                break
            if n == 0:
                break
            out += rest[:n]
            rest = rest[n + 2:]
        rest = out
    elif headers.get("content-length", "").isdigit():
        rest = rest[:int(headers["content-length"])]
    return status, rest


def _accepts(path, timeout=2):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def cv_quiet(args, limit=5, join=False):
    env = dict(os.environ)
    env["COR_VEX_NO_UPDATE_CHECK"] = "1"
    try:
        p = subprocess.run(["cor-vex"] + args, cwd=HOME, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT if join else subprocess.DEVNULL, timeout=limit)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return p.stdout.decode("utf-8", "replace")


def instance_socket():
    for d in cv_data_dirs():
        p = d + "/daemon.sock"
        if os.path.exists(p) and _accepts(p):
            return p
    with BUS_LOCK:
        known = BUS["print_socket"]
    if known is None:
        usage = cv_quiet(["serve", "--help"], join=True)
        known = bool(usage and "--print-socket" in usage)
        with BUS_LOCK:
            BUS["print_socket"] = known
    if not known:
        return None
    out = cv_quiet(["serve", "--print-socket", "--json"])
    lines = [x for x in (out or "").splitlines() if x.strip()]
    doc = _json_obj(lines[-1]) if lines else None
    if doc and doc.get("kind") == "service.socket" and isinstance(doc.get("socket"), str) and _accepts(doc["socket"]):
        return doc["socket"]
    return None


def _routes(sock):
    status, body = unix_http(sock, "GET", "/v1/local/capabilities")
    doc = None
    if status == 200:
        try:
            doc = json.loads(body.decode("utf-8"))
        except (ValueError, RecursionError, UnicodeDecodeError):
            doc = None
    routes = doc.get("routes") if isinstance(doc, dict) else None
    return [r for r in routes if isinstance(r, dict)] if isinstance(routes, list) else []


def op_queens(q, body):
    action = q.get("action")
    if action not in ("add", "remove"):
        raise Refused("unknown queens action")
    sid = q.get("session_id")
    if not full(QUEEN_ID, sid):
        raise Refused("invalid session id")
    doc = {"session_id": sid}
    name = q.get("name")
    if action == "add" and isinstance(name, str) and name.strip():
        doc["name"] = name.strip()[:80]
    sock = instance_socket()
    if sock is None:
        return {"absent": "no Corvex service listens on the host"}, b""
    path = "/v1/local/queens" if action == "add" else "/v1/local/queens/remove"
    if not any(r.get("kind") == "queens.list" and str(r.get("method", "")).upper() == "POST" and r.get("path") == path
               for r in _routes(sock)):
        return {"absent": "the host's Corvex does not offer Orchestrator registration (3.12.3 or newer)"}, b""
    status, data = unix_http(sock, "POST", path, json.dumps(doc).encode())
    return {"status": status}, data


def _registry():
    for d in cv_data_dirs():
        p = d + "/agents/registry.json"
        if os.path.isfile(p):
            return p
    return None


def bus_pad():
    path = _registry()
    if path is None:
        return None
    try:
        s = os.stat(path)
    except OSError:
        return None
    sig = (path, s.st_ino, s.st_mtime_ns, s.st_size)
    with BUS_LOCK:
        if BUS["sig"] == sig:
            return BUS["pad"]
    pad = None
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read(32 << 20).decode("utf-8"))
        msgs = doc.get("scratchpad") if isinstance(doc, dict) else None
        if isinstance(msgs, list):
            pad = []
            for m in msgs:
                if not isinstance(m, dict):
                    continue
                root = m.get("project_root")
                rroot = os.path.realpath(expand(root)) if isinstance(root, str) and root else None
                digest = hashlib.blake2b(json.dumps(m, sort_keys=True).encode(), digest_size=16).hexdigest()
                exp = m.get("expires_at") if isinstance(m.get("expires_at"), str) else None
                pad.append((rroot, digest, exp))
    except (OSError, ValueError, RecursionError, UnicodeDecodeError):
        pad = None
    with BUS_LOCK:
        BUS["sig"], BUS["pad"] = sig, pad
    return pad


def bus_key(pad, folder):
    if pad is None:
        return None
    now = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
    h = hashlib.blake2b(digest_size=16)
    for root, digest, exp in pad:
        if root is None or root == folder or folder.startswith(root.rstrip("/") + "/") \
                or root.startswith(folder.rstrip("/") + "/"):
            gone = "1" if exp is not None and exp[:19] <= now else "0"
            h.update(("%s %s\n" % (digest, gone)).encode())
    return h.hexdigest()


def bus_doc(text):
    text = text.strip()
    i = text.find("{")
    tries = [text[i:]] if i >= 0 else []
    tries += [x for x in reversed(text.splitlines()) if x.lstrip().startswith("{")]
    for t in tries:
        d = _json_obj(t)
        if d is not None:
            return d
    return None


def bus_service():
    with BUS_LOCK:
        memo = BUS["route"]
    if memo is not None and time.monotonic() - memo[0] < BUS_FRESH:
        return memo[1]
    sock = None
    try:
        found = instance_socket()
        if found and any(r.get("kind") == "bus.list" and str(r.get("method", "")).upper() == "GET"
                         and r.get("path") == "/v1/local/bus" and isinstance(r.get("params"), list)
                         and "project_root" in r["params"] for r in _routes(found)):
            sock = found
    except Exception:
        sock = None
    with BUS_LOCK:
        BUS["route"] = (time.monotonic(), sock)
    return sock


def _pct(text):
    return "".join("%%%02X" % b for b in text.encode("utf-8"))


def bus_read(sock, folder, limit):
    if sock:
        try:
            status, data = unix_http(sock, "GET", "/v1/local/bus?project_root=%s&limit=%d" % (_pct(folder), limit),
                                     timeout=20)
            d = bus_doc(data.decode("utf-8", "replace"))
            if d is not None:
                return d, None
        except Exception:
            with BUS_LOCK:
                BUS["route"] = None
    argv = ["cor-vex", "bus", "list", "--json", "--limit", str(limit), "--project-root", folder]
    try:
        cv_check(argv, folder)
    except Refused as e:
        return None, str(e)
    env = dict(os.environ)
    env["COR_VEX_NO_UPDATE_CHECK"] = "1"
    try:
        head, out = run(argv, folder, env, 16 << 20)
    except OSError as e:
        return None, "Corvex does not run on the host: " + (e.strerror or str(e))
    text = out.decode("utf-8", "replace")
    d = bus_doc(text)
    if d is not None:
        return d, None
    why = head["stderr"].strip() or text.strip() or "Corvex on the host gave no answer."
    return None, why[:400]


def op_bus_lists(q, body):
    roots, limit = q.get("roots"), q.get("limit")
    if not isinstance(roots, list) or not 1 <= len(roots) <= BUS_ROOTS \
            or not all(isinstance(r, str) and r for r in roots):
        raise Refused("roots must be 1 to %d folders" % BUS_ROOTS)
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= 2000:
        raise Refused("limit must be 1 to 2000")
    pad = bus_pad()
    items, todo, seen, keys = [], [], set(), {}
    kept = set()
    now = time.monotonic()
    for r in roots:
        try:
            folder = real(r, RO)
        except Refused as e:
            items.append({"root": r, "err": str(e)})
            continue
        if folder in seen:
            items.append({"root": r, "same": True})
            continue
        seen.add(folder)
        key = bus_key(pad, folder)
        keys[folder] = key
        item = {"root": r}
        with BUS_LOCK:
            hit = BUS["cache"].get((folder, limit))
        if key is not None and hit and hit[0] == key and now - hit[2] < BUS_FRESH:
            item["doc"] = hit[1]
            kept.add(folder)
        else:
            todo.append((item, folder))
        items.append(item)
    via = "cli"
    if todo:
        sock = bus_service()
        via = "socket" if sock else "cli"
        for i in range(0, len(todo), BUS_PARALLEL):
            group = todo[i:i + BUS_PARALLEL]

            def work(item, folder):
                doc, err = bus_read(sock, folder, limit)
                if doc is not None:
                    item["doc"] = doc
                    if doc.get("kind") == "bus.list" and keys.get(folder) is not None:
                        with BUS_LOCK:
                            if len(BUS["cache"]) > 256:
                                BUS["cache"].clear()
                            BUS["cache"][(folder, limit)] = (keys[folder], doc, time.monotonic())
                else:
                    item["err"] = err

            ts = [threading.Thread(target=work, args=g, daemon=True) for g in group]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
    return {"read": len(todo), "kept": len(kept), "via": via}, json.dumps(items).encode()


OPS = {
    "hello": op_hello, "stat": op_stat, "read": op_read, "list": op_list, "write": op_write, "create": op_create, "remove": op_remove,
    "copy": op_copy, "git": op_git, "exec": op_exec, "mr_update": op_mr_update, "freeze": op_freeze,
    "thaw": op_thaw, "lsp_start": op_lsp_start, "lsp_send": op_lsp_send, "lsp_recv": op_lsp_recv,
    "lsp_stop": op_lsp_stop, "queens": op_queens, "bus_lists": op_bus_lists,
}


def _on_signal(num, frame):
    lsp_end_all()
    os._exit(128 + num)


if __name__ == "__main__":
    _wide_pipe(OUT)
    atexit.register(lsp_end_all)
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGHUP, _on_signal)
    main()
