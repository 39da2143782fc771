"""What a C++ header declares, namespace by namespace: enough of a reading to
tell a class's forward declaration from a function's and from a definition.

Comments, strings and preprocessor lines are dropped first, then the text is
walked brace by brace: a `namespace a::b {` opens a scope, any other braces
are a body that belongs to the statement before them.
"""
import re

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def strip(text):
    """The text without comments, string and character literals and
    preprocessor lines; newlines are kept so line numbers still hold."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            j = text.find(")" + delim + '"', open_paren)
            j = n if j < 0 else j + len(delim) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    lines = "".join(out).split("\n")
    # A preprocessor line, with its continuations, says nothing here.
    kept, continued = [], False
    for line in lines:
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.rstrip().endswith("\\")
        kept.append("" if directive else line)
    return "\n".join(kept)


def _skip_template(s):
    """`s` without a leading `template <...>`, attributes and `export`."""
    while True:
        s = s.lstrip()
        if s.startswith("template"):
            depth, i = 0, s.find("<")
            if i < 0:
                return s
            while i < len(s):
                depth += {"<": 1, ">": -1}.get(s[i], 0)
                i += 1
                if depth == 0:
                    break
            s = s[i:]
        elif s.startswith("[["):
            s = s[s.find("]]") + 2:]
        elif s.startswith("export "):
            s = s[7:]
        else:
            return s


def classify(statement, has_body):
    """(kind, name) of one namespace-level statement: kind is "class" for a
    class's forward declaration, "function" for a function's declaration
    without a body, "define" for anything else that introduces a name."""
    s = " ".join(_skip_template(statement).split())
    m = re.match(r"(?:class|struct|union|enum(?:\s+(?:class|struct))?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", s)
    if m:
        rest = s[m.end():].strip()
        if not has_body and (rest == "" or rest.startswith(":")):
            return "class", m.group(1)
        return "define", m.group(1)
    m = re.match(r"using\s+namespace\s+([\w:]+)", s)
    if m:
        return "define", "using namespace " + m.group(1)
    m = re.match(r"using\s+([A-Za-z_]\w*)\s*=", s)
    if m:
        return "define", m.group(1)
    m = re.match(r"using\s+([\w:]+)", s)
    if m:
        return "define", m.group(1).split("::")[-1]
    if "operator" not in s:
        # Template arguments may hold parentheses of their own (a return type
        # `std::function<void()>`); the name stands before the first one outside.
        while re.search(r"<[^<>]*>", s):
            s = re.sub(r"<[^<>]*>", "", s)
    cut = len(s)
    for stop in ("=", "{"):
        k = s.find(stop)
        if k >= 0:
            cut = min(cut, k)
    paren = s.find("(")
    if 0 <= paren < cut:
        head = s[:paren].rstrip()
        op = re.search(r"operator\s*\S+$", head)
        name = op.group(0).replace(" ", "") if op else (IDENT.findall(head) or ["?"])[-1]
        return ("define" if has_body else "function"), name
    head = re.split(r"[=\[{;]", s, 1)[0]
    names = IDENT.findall(head)
    return "define", names[-1] if names else "?"


def declarations(text):
    """Every namespace-level statement of the text: (namespace, kind, name,
    line), the namespace written `a::b` (empty outside any)."""
    s = strip(text)
    out, scopes = [], []  # scopes: (names, depth) of each open namespace
    statement, start_line, line, i, n = [], None, 1, 0, len(s)

    def finish(has_body):
        nonlocal statement, start_line
        body = "".join(statement).strip()
        if body and scopes:
            kind, name = classify(body, has_body)
            out.append(("::".join(x for names, _ in scopes for x in names), kind, name, start_line))
        statement, start_line = [], None

    while i < n:
        c = s[i]
        if c == "\n":
            line += 1
        if c == "{":
            head = "".join(statement).strip()
            m = re.fullmatch(r"(?:inline\s+)?namespace\s*([\w:]*)\s*(?:\[\[[^\]]*\]\])?", head)
            if m:
                scopes.append((m.group(1).split("::") if m.group(1) else ["(anonymous)"], 0))
                statement, start_line = [], None
                i += 1
                continue
            # A body: skip to its closing brace.
            depth = 0
            while i < n:
                depth += {"{": 1, "}": -1}.get(s[i], 0)
                if s[i] == "\n":
                    line += 1
                i += 1
                if depth == 0:
                    break
            statement.append(" {} ")
            j = i
            while j < n and s[j] in " \t\r\n":
                j += 1
            if j < n and s[j] == ";":
                line += s.count("\n", i, j)
                i = j + 1
                finish(True)
            elif not (re.match(r"(?:class|struct|union|enum)\b", _skip_template(head)) or head.endswith("=")):
                finish(True)  # a function's body ends its statement
            continue
        if c == "}":
            finish(False)
            if scopes:
                scopes.pop()
            i += 1
            continue
        if c == ";":
            finish(False)
            i += 1
            continue
        if start_line is None and not c.isspace():
            start_line = line
        statement.append(c)
        i += 1
    return out
