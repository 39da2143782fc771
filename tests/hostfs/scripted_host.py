# A host service stand-in with behaviours the real program never shows, for
# the client's edge cases. Argument: the number of program bytes the client
# sends first (read and dropped). Ops: "hello" (ok, home "/scripted"; not ok
# when HOSTFS_BAD_HELLO is set), "echo" (the body back), "sleep" (answers
# after "s" seconds; creates the file "got" names when the request came and
# the one "answered" names once its reply is out), "die" (ends the process), "big_head" (a head padded to
# "n" bytes), "stray" (a reply for an id nobody asked, one without id, each
# with a body, then its own reply with the body "after"), "huge_len" (a head
# that declares a body over 161 MiB).
import json, os, sys, threading, time

IN, OUT = sys.stdin.buffer, sys.stdout.buffer
LOCK = threading.Lock()


def reply(head, body=b""):
    head["len"] = len(body)
    with LOCK:
        OUT.write(json.dumps(head).encode() + b"\n" + body)
        OUT.flush()


def serve(q, body):
    op, rid = q.get("op"), q.get("id")
    if op == "hello":
        reply({"id": rid, "ok": not os.environ.get("HOSTFS_BAD_HELLO"), "home": "/scripted"})
    elif op == "echo":
        reply({"id": rid, "ok": True}, body)
    elif op == "sleep":
        if q.get("got"):
            open(q["got"], "w").close()
        time.sleep(q.get("s", 1))
        reply({"id": rid, "ok": True, "slept": True})
        if q.get("answered"):
            open(q["answered"], "w").close()
    elif op == "die":
        os._exit(3)
    elif op == "big_head":
        reply({"id": rid, "ok": True, "pad": "x" * q["n"]})
    elif op == "huge_len":
        with LOCK:
            OUT.write(json.dumps({"id": rid, "ok": True, "len": 168820737}).encode() + b"\n")
            OUT.flush()
    elif op == "stray":
        reply({"id": 999999, "ok": True}, b"stray body\n{}\n")
        reply({"ok": True}, b"no id\n")
        reply({"id": rid, "ok": True}, b"after")
    else:
        reply({"id": rid, "ok": False, "refused": True, "err": "unknown op"})


IN.read(int(sys.argv[1]))
while True:
    line = IN.readline()
    if not line:
        break
    q = json.loads(line)
    body = IN.read(q.get("len", 0))
    threading.Thread(target=serve, args=(q, body), daemon=True).start()
