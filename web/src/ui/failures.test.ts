import { describe, expect, it } from "vitest";
import { BUS_EMPTY, NO_CLAUDE, NO_COMPANION, SEARCH_NO_COMPANION, failureSaid, momentText, type Known, type Place } from "./failures";

const UPDATE = "This Corvex version has no overlays.removed yet. It comes with a Corvex update.";

describe("a native failure as the page says it", () => {
  const cases: [string, Place, Known, string, string | undefined][] = [
    // native text, where, what is known, the page's sentence, the detail below it
    ["/bin/bash: line 1: cor-vex: command not found", "search", {}, SEARCH_NO_COMPANION, "/bin/bash: line 1: cor-vex: command not found"],
    ["sh: 1: cor-vex: not found\n", "search", {}, SEARCH_NO_COMPANION, "sh: 1: cor-vex: not found"],
    ["cor-vex not found on the login PATH", "general", {}, NO_COMPANION, "cor-vex not found on the login PATH"],
    [
      "/home/ana/.local/share/corvex/bus/registry.json: No such file or directory (os error 2)",
      "bus",
      {},
      BUS_EMPTY,
      "/home/ana/.local/share/corvex/bus/registry.json: No such file or directory (os error 2)",
    ],
    ["exec: claude: not found", "orchestrator", {}, NO_CLAUDE, "exec: claude: not found"],
    ["bash: claude: command not found", "orchestrator", {}, NO_CLAUDE, "bash: claude: command not found"],
    // The companion's own sentence stays alone while it is there...
    [UPDATE, "general", { companion: "present" }, UPDATE, undefined],
    [UPDATE, "general", {}, UPDATE, undefined],
    // ...and follows the missing companion when it is not.
    [UPDATE, "general", { companion: "missing" }, NO_COMPANION, UPDATE],
    [UPDATE, "search", { companion: "missing" }, SEARCH_NO_COMPANION, UPDATE],
    // Other texts are the sentence themselves.
    ["The folder /tmp/x is not there any more.", "general", { companion: "missing" }, "The folder /tmp/x is not there any more.", undefined],
    ["registry.json could not be parsed.", "bus", {}, "registry.json could not be parsed.", undefined],
    ["claude-agent exited with code 1", "orchestrator", {}, "claude-agent exited with code 1", undefined],
    ["a file named cor-vex.txt was found", "search", {}, "a file named cor-vex.txt was found", undefined],
  ];
  it.each(cases)("%j in %s", (text, place, known, sentence, detail) => {
    expect(failureSaid(text, place, known)).toEqual(detail === undefined ? { sentence } : { sentence, detail });
  });
});

// The native texts of every kind, as the native side writes them: the
// companion not installed, too old, no agent on the bus yet, and system
// errors whose paths hold the companion's name (its own data folder, a
// project named after it), which must keep their own reasons.
describe("each kind of native failure by what it is, not by a name in its path", () => {
  const DATA = "/home/ana/.local/share/cor-vex";
  const OLD = "This Corvex version has no update.status yet. It comes with a Corvex update.";
  const WRITE_OLD = "This Corvex cannot do this yet. It comes with a Corvex update.";
  const PRESENCE_OLD = "This Corvex gives no presence yet. Update Corvex to see who works on other machines.";
  const cases: [string, string, Place, Known, string, string | undefined][] = [
    // kind, native text, where, what is known, sentence, detail
    ["not installed (native)", "Corvex is not installed on this computer.", "bus", {}, NO_COMPANION, undefined],
    ["not installed (native)", "Corvex is not installed on this computer.", "search", {}, SEARCH_NO_COMPANION, undefined],
    ["not installed (shell)", "zsh:1: command not found: cor-vex", "general", {}, NO_COMPANION, "zsh:1: command not found: cor-vex"],
    ["not installed (setup)", "cor-vex was not found (login PATH, ~/.cargo/bin, Homebrew). Install Corvex, then restart the session.", "general", {}, NO_COMPANION, "cor-vex was not found (login PATH, ~/.cargo/bin, Homebrew). Install Corvex, then restart the session."],
    ["too old", OLD, "general", { companion: "present" }, OLD, undefined],
    ["too old, write", WRITE_OLD, "bus", { companion: "present" }, WRITE_OLD, undefined],
    ["too old while none is installed", WRITE_OLD, "bus", { companion: "missing" }, NO_COMPANION, WRITE_OLD],
    ["presence too old", PRESENCE_OLD, "general", { companion: "present" }, PRESENCE_OLD, undefined],
    ["presence while none is installed", PRESENCE_OLD, "general", { companion: "missing" }, NO_COMPANION, PRESENCE_OLD],
    ["no agent yet", `${DATA}/agents/registry.json: No such file or directory (os error 2)`, "bus", { companion: "present" }, BUS_EMPTY, `${DATA}/agents/registry.json: No such file or directory (os error 2)`],
    ["no agent yet, nothing known", `${DATA}/agents/registry.json: No such file or directory (os error 2)`, "bus", {}, BUS_EMPTY, `${DATA}/agents/registry.json: No such file or directory (os error 2)`],
    ["registry unreadable", `${DATA}/agents/registry.json: Permission denied (os error 13)`, "bus", {}, `${DATA}/agents/registry.json: Permission denied (os error 13)`, undefined],
    ["registry not a file", `${DATA}/agents/registry.json: not a regular file`, "bus", {}, `${DATA}/agents/registry.json: not a regular file`, undefined],
    ["registry damaged", "registry.json: syntax error at line 1", "bus", {}, "registry.json: syntax error at line 1", undefined],
    ["os error in a project named after it", "/home/ana/cor-vex/notes.md: No such file or directory (os error 2)", "general", {}, "/home/ana/cor-vex/notes.md: No such file or directory (os error 2)", undefined],
    ["os error in its data folder", `${DATA}/sessions: No such file or directory (os error 2)`, "search", {}, `${DATA}/sessions: No such file or directory (os error 2)`, undefined],
    ["a file named after it", "cor-vex.toml: not found", "general", {}, "cor-vex.toml: not found", undefined],
    ["a folder named after claude", "/srv/claude/x: No such file or directory (os error 2)", "orchestrator", {}, "/srv/claude/x: No such file or directory (os error 2)", undefined],
  ];
  it.each(cases)("%s: %j", (_kind, text, place, known, sentence, detail) => {
    expect(failureSaid(text, place, known)).toEqual(detail === undefined ? { sentence } : { sentence, detail });
  });
});

describe("moments in a document", () => {
  const at = new Date(Date.UTC(2026, 0, 2, 3, 4, 5));
  it.each([
    ["resets_at", at.getTime() / 1000, at.toLocaleString("en-GB")],
    ["updated_at", at.getTime(), at.toLocaleString("en-GB")],
    ["since", at.getTime() / 1000, at.toLocaleString("en-GB")],
    ["reset_at", String(at.getTime() / 1000), at.toLocaleString("en-GB")],
    ["expires_at", at.toISOString(), at.toLocaleString("en-GB")],
  ])("%s as a date", (key, value, shown) => {
    expect(momentText(key, value, "en-GB")).toBe(shown);
  });
  it.each([
    ["tokens", 1767323045],
    ["resets_at", 42],
    ["resets_at", "2026-01-02"],
    ["sessions", 1767323045000],
    ["reset_at", "next Monday"],
    ["reset_at", "12345"],
  ])("%s = %j stays as it is", (key, value) => {
    expect(momentText(key, value)).toBeNull();
  });
});
