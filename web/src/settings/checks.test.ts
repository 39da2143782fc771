import { describe, expect, it } from "vitest";
import { INSTALL_PAGES, installLinks, rightsView, rightsWithoutCompanion, SCCACHE_HINT, shareBuildsHint, shareBuildsShown } from "./checks";

describe("beside the roles' switches", () => {
  it.each([
    [{ known: true, ok: true, why: "" }, true, "Corvex on this computer enforces role rights."],
    [{ known: true, ok: false, why: "Corvex here does not deny a write outside the rights." }, false, "Corvex here does not deny a write outside the rights."],
    [{ known: false, why: "Corvex wasn't found on this computer." }, null, "Corvex wasn't found on this computer."],
    [{ known: false }, null, "Whether Corvex enforces role rights on this computer is not known."],
  ])("rights %j", (answer, ok, sentence) => {
    expect(rightsView(answer)).toEqual({ ok, sentence });
  });
  // The answer without the companion is ok: false; only with the companion
  // missing too is it a note rather than an error.
  it.each([
    ["missing", { known: true, ok: false, why: "Corvex wasn't found on this computer." }, null, /^Corvex isn't installed on this computer: role rights are checked by Corvex/],
    ["present", { known: true, ok: false, why: "This computer's Corvex has no `cor-vex hook rights`." }, false, /^This computer's Corvex has no/],
    ["unknown", { known: true, ok: false, why: "Corvex wasn't found on this computer." }, false, /^Corvex wasn't found/],
    ["missing", { known: true, ok: true, why: "" }, true, /^Corvex on this computer enforces/],
  ])("rights with the companion %s", (companion, answer, ok, sentence) => {
    const shown = rightsWithoutCompanion(rightsView(answer), companion);
    expect(shown.ok).toBe(ok);
    expect(shown.sentence).toMatch(sentence);
  });
  it.each([
    [{ found: true, hint: "" }, ""],
    [{ found: false, hint: SCCACHE_HINT }, SCCACHE_HINT],
    [null, SCCACHE_HINT],
  ])("sccache %j", (answer, hint) => {
    expect(shareBuildsHint(answer)).toBe(hint);
  });
});

describe("the share-builds switch says what is true", () => {
  it.each([
    ["on, sccache found", true, "", { checked: true, disabled: false, note: "" }],
    ["off, sccache found", false, "", { checked: false, disabled: false, note: "" }],
    ["on, still reading", true, undefined, { checked: true, disabled: false, note: "" }],
    ["on, sccache missing", true, SCCACHE_HINT, { checked: false, disabled: true, note: `Builds are not shared: sccache was not found on this computer. ${SCCACHE_HINT}` }],
    ["off, sccache missing", false, SCCACHE_HINT, { checked: false, disabled: true, note: `Builds are not shared: sccache was not found on this computer. ${SCCACHE_HINT}` }],
  ])("%s", (_what, setting, hint, shown) => {
    expect(shareBuildsShown(setting, hint)).toEqual(shown);
  });
});

describe("agents not installed here", () => {
  it("links each missing agent to its install page, and only the missing ones", () => {
    const agents = [
      { id: "claude", name: "Claude Code", installed: true },
      { id: "codex", name: "Codex", installed: false },
      { id: "aider", name: "Aider", installed: false },
    ];
    expect(installLinks(agents)).toEqual([
      { id: "codex", name: "Codex", url: "https://developers.openai.com/codex/cli" },
      { id: "aider", name: "Aider", url: null },
    ]);
    expect(Object.keys(INSTALL_PAGES)).toHaveLength(9);
    for (const url of Object.values(INSTALL_PAGES)) expect(url.startsWith("https://")).toBe(true);
  });
});
