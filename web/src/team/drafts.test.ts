// Decision drafts are saved only as new files whose text names their id.
import { describe, expect, it } from "vitest";
import { draftIdOf, draftIdOk, newDraftText, nextDraftId, typedDraftId, withIdLine } from "./drafts";

describe("decision drafts", () => {
  it.each([
    ["dec-a", true],
    ["dec-2024-q1", true],
    ["dec-use-sqlite", true],
    ["dec-", false],
    ["DEC-a", false],
    ["dec-Use", false],
    ["dec-a--b", false],
    ["dec-a-", false],
    ["dec_a", false],
    ["dec-" + "a".repeat(76), true],
    ["dec-" + "a".repeat(77), false],
  ])("takes %s as an id: %s", (id, ok) => {
    expect(draftIdOk(id)).toBe(ok);
  });

  it("names a file's draft without its extension and adds dec- to a typed id", () => {
    expect(draftIdOf("dec-x.toml")).toBe("dec-x");
    expect(typedDraftId("  use-sqlite ")).toBe("dec-use-sqlite");
    expect(typedDraftId("dec-use-sqlite")).toBe("dec-use-sqlite");
  });

  it("starts a new draft with its id line", () => {
    expect(newDraftText("dec-a").split("\n")[0]).toBe('id = "dec-a"');
  });

  it.each([
    ["replaces the id line in place", 'title = "T"\n  id = "dec-old"\r\nstatement = ""\n', 'title = "T"\nid = "dec-new"\r\nstatement = ""\n'],
    ["replaces a single-quoted id line", "id='dec-old'\n", 'id = "dec-new"\n'],
    ["puts one first when there is none", 'title = "T"\n', 'id = "dec-new"\ntitle = "T"\n'],
    ["leaves an identifier key alone", 'identity = "x"\n', 'id = "dec-new"\nidentity = "x"\n'],
  ])("%s", (_name, text, want) => {
    expect(withIdLine(text, "dec-new")).toBe(want);
  });

  it.each([
    ["dec-x", [], "dec-x-2"],
    ["dec-x", ["dec-x-2", "dec-x-3"], "dec-x-4"],
    ["dec-x-2", ["dec-x-3"], "dec-x-4"],
    ["dec-2024", [], "dec-2024-2"],
    ["dec-" + "a".repeat(76), [], "dec-" + "a".repeat(74) + "-2"],
  ])("gives an edit of %s a free id", (id, taken, want) => {
    const next = nextDraftId(id, new Set(taken));
    expect(next).toBe(want);
    expect(draftIdOk(next)).toBe(true);
  });
});
