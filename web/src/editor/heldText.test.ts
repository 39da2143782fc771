import { ChangeSet, EditorState, Text, type ChangeSpec } from "@codemirror/state";
import { afterEach, describe, expect, it, vi } from "vitest";
import { differs } from "./model";
import { heldText } from "./heldText";

// One editor's document through a list of steps: an edit, a read of the whole
// text (a save), the whole text put in again (a reload), or undoing back to
// an earlier version.
type Step = { edit: ChangeSpec } | { read: true } | { put: string } | { back: number };

function run(initial: string, steps: Step[]) {
  let state = EditorState.create({ doc: initial });
  const held = heldText(() => state.doc, initial);
  const versions: Text[] = [state.doc];
  const reads: string[] = [];
  for (const s of steps) {
    if ("edit" in s) state = state.update({ changes: s.edit }).state;
    else if ("read" in s) reads.push(held.text());
    else if ("put" in s) {
      state = state.update({ changes: { from: 0, to: state.doc.length, insert: s.put } }).state;
      held.replaced(s.put);
    } else {
      // Back to version n by inverting the changes since (as undo does): a new document, parts shared.
      const target = versions[s.back]!;
      state = state.update({ changes: ChangeSet.of([{ from: 0, to: state.doc.length, insert: target }], state.doc.length) }).state;
    }
    versions.push(state.doc);
  }
  return { held, state, reads };
}

const big = Array.from({ length: 20_000 }, (_, i) => `line ${i} of a large file`).join("\n") + "\n";
const end = big.length;

describe("whether the editor still holds a saved text", () => {
  // [case, initial, steps, which saved text (the initial, or the nth read), whether it is the same]
  it.each<[string, string, Step[], "initial" | number, boolean]>([
    ["untouched", big, [], "initial", true],
    ["a letter typed at the end", big, [{ edit: { from: end, insert: "a" } }], "initial", false],
    ["typed and deleted again", big, [{ edit: { from: end, insert: "a" } }, { edit: { from: end, to: end + 1 } }], "initial", true],
    ["one letter replaced by another: the same length", big, [{ edit: { from: 5, to: 6, insert: "X" } }], "initial", false],
    ["one letter replaced by itself", big, [{ edit: { from: 0, to: 1, insert: "l" } }], "initial", true],
    ["a line moved: the same length, the same letters", "one\ntwo\n", [{ edit: [{ from: 0, to: 4 }, { from: 8, insert: "one\n" }] }], "initial", false],
    ["saved after an edit, then nothing", big, [{ edit: { from: 10, insert: "new " } }, { read: true }], 0, true],
    ["saved after an edit, then typed", big, [{ edit: { from: 10, insert: "new " } }, { read: true }, { edit: { from: end, insert: "b" } }], 0, false],
    ["saved, typed, the typing undone", big, [{ edit: { from: 10, insert: "new " } }, { read: true }, { edit: { from: 3, insert: "b" } }, { edit: { from: 3, to: 4 } }], 0, true],
    ["saved, then compared with the text before the save (a save that failed)", big, [{ edit: { from: 10, insert: "new " } }, { read: true }], "initial", false],
    ["back to the loaded version by a whole replace", big, [{ edit: { from: 10, insert: "x" } }, { back: 0 }], "initial", true],
    ["read again from disk and put in", "old\n", [{ put: "new text\n" }], "initial", false],
    ["put in, then compared with what was put in", "old\n", [{ put: "new text\n" }, { edit: { from: 0, insert: "!" } }, { edit: { from: 0, to: 1 } }], "initial", false],
    ["a file with CRLF line breaks, untouched", "a\r\nb\r\n", [], "initial", false],
    ["a file with a lone CR, untouched: the editor made it a line break", "a\rb", [], "initial", false],
    ["an empty file, a letter typed and deleted", "", [{ edit: { from: 0, insert: "a" } }, { edit: { from: 0, to: 1 } }], "initial", true],
  ])("%s", (_name, initial, steps, which, expected) => {
    const { held, state, reads } = run(initial, steps);
    const saved = which === "initial" ? initial : reads[which]!;
    expect(held.same(saved)).toBe(expected);
    // What comparing the whole text says, always.
    expect(held.same(saved)).toBe(state.doc.toString() === saved);
    expect(differs(held, saved)).toBe(!expected);
  });

  it("compares the text put in after a reload with its own document", () => {
    const { held } = run("old\n", [{ put: "new text\n" }, { edit: { from: 0, insert: "!" } }, { edit: { from: 0, to: 1 } }]);
    expect(held.same("new text\n")).toBe(true);
  });

  describe("without building the whole text", () => {
    afterEach(() => vi.restoreAllMocks());
    it.each<[string, Step[], "initial" | number]>([
      ["a same-length change against the loaded text", [{ edit: { from: 5, to: 6, insert: "X" } }], "initial"],
      ["typed and deleted again", [{ edit: { from: end, insert: "a" } }, { edit: { from: end, to: end + 1 } }], "initial"],
      ["against the text of the last save", [{ edit: { from: 10, insert: "new " } }, { read: true }, { edit: { from: 3, insert: "b" } }, { edit: { from: 3, to: 4 } }], 0],
    ])("%s", (_name, steps, which) => {
      const { held, reads } = run(big, steps);
      const saved = which === "initial" ? big : reads[which]!;
      const whole = vi.spyOn(Text.prototype, "toString");
      // A document's two kinds of part: a leaf of lines, and a node of parts.
      const kinds = new Set([Object.getPrototypeOf(Text.of(["a"])), Object.getPrototypeOf(Text.of(big.split("\n")))]);
      expect(kinds.size).toBe(2);
      const sliced = [...kinds].map((k: { sliceString: Text["sliceString"] }) => vi.spyOn(k, "sliceString"));
      held.same(saved);
      differs(held, saved);
      expect(whole).not.toHaveBeenCalled();
      for (const s of sliced) expect(s).not.toHaveBeenCalled();
    });
  });
});
