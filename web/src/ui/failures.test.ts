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
