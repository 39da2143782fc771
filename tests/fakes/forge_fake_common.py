# Shared by the fake forge clients (gh, glab, tea): an answer that lingers.
import os, subprocess, sys, time


def linger(answer, folder):
    seconds = answer.get("sleep")
    if not seconds:
        return
    if answer.get("child"):
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(%f)" % float(seconds)])
        with open(os.path.join(folder, "child.pid"), "w") as f:
            f.write(str(child.pid))
    time.sleep(float(seconds))
