# Shared by the fake forge clients (gh, glab, tea): an answer's output and an
# answer that lingers.
import os, subprocess, sys, time


def linger(answer, folder):
    # "until": PATH holds the answer until that file exists (at most 120 s),
    # so a test changes what the forge shows while the app waits on it.
    until = answer.get("until")
    if until:
        deadline = time.time() + 120
        while not os.path.exists(until) and time.time() < deadline:
            time.sleep(0.05)
    seconds = answer.get("sleep")
    if not seconds:
        return
    if answer.get("child"):
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(%f)" % float(seconds)])
        with open(os.path.join(folder, "child.pid"), "w") as f:
            f.write(str(child.pid))
    time.sleep(float(seconds))


def write_stdout(answer):
    """The answer's "stdout" text, or the bytes of the file named by
    "stdout_file" (binary answers such as an uploaded image)."""
    path = answer.get("stdout_file")
    if path:
        with open(path, "rb") as f:
            sys.stdout.buffer.write(f.read())
    else:
        sys.stdout.write(answer.get("stdout", ""))
