#!/usr/bin/python3
"""What an assistive technology sees of the app: every object of the app's
AT-SPI tree (the window, its web view and the page inside it) as one JSON
list of {"role", "name", "depth"} (and "text": the object's own text, when it
has any, without the marks that stand for its children), read over the accessibility bus of the
session bus in DBUS_SESSION_BUS_ADDRESS. Debian's python3-pyatspi.

  atspi_tree.py APP_NAME [LIMIT]

Exits 3 when no application of that name is on the bus (yet).
"""
import json
import sys

import pyatspi

want = sys.argv[1]
limit = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
desktop = pyatspi.Registry.getDesktop(0)
apps = [a for a in desktop if a is not None]
found = [a for a in apps if a.name == want]
if not found:
    print(json.dumps({"apps": [a.name for a in apps]}))
    sys.exit(3)

out = []
todo = [(found[0], 0)]
while todo and len(out) < limit:
    node, depth = todo.pop()
    try:
        role = node.getRoleName()
        name = node.name or ""
        count = node.childCount
    except Exception:  # an object that went away while it was read
        continue
    entry = {"role": role, "name": name, "depth": depth}
    try:
        said = node.queryText().getText(0, -1).replace("\ufffc", "").strip()
    except Exception:  # no text of its own
        said = ""
    if said:
        entry["text"] = said[:4000]
    out.append(entry)
    children = []
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            child = None
        if child is not None:
            children.append((child, depth + 1))
    todo.extend(reversed(children))
print(json.dumps(out))
