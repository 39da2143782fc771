import { typescriptLanguage, javascript } from "@codemirror/lang-javascript";
import { ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { ChangeSet, Compartment, EditorState, Text } from "@codemirror/state";
import { Tree } from "@lezer/common";
import { parser } from "@lezer/javascript";
import { describe, expect, it, vi } from "vitest";
import { flatTree, unflatTree } from "./flatTree";
import { DocInput, parsedElsewhere, seedOf, seededSupport } from "./laterSyntax";

const source = Array.from({ length: 400 }, (_, i) => `export function f${i}(a: number, b: string): string { return \`\${b}\`.repeat(a) + "${i}"; } // ${i}`).join("\n") + "\n";
const nodeSet = typescriptLanguage.parser.nodeSet;

describe("a syntax tree from the worker", () => {
  it("is the page's own parse once built again from its flat form", () => {
    // The worker's grammar is the bare one; the page's carries the editor's props.
    const there = parser.configure({ dialect: "ts" }).parse(source);
    const flat = flatTree(there);
    const back = unflatTree({ records: new Float64Array(flat.records), buffers: new Uint16Array(flat.buffers) }, nodeSet);
    const here = typescriptLanguage.parser.parse(source);
    expect(back.length).toBe(source.length);
    expect(back.toString()).toBe(here.toString());
    // Node types are the page's: its highlighting props are on them.
    expect(back.topNode.firstChild!.type).toBe(here.topNode.firstChild!.type);
  });

  // [case, the edit made while the tree was worked out]
  it.each<[string, { from: number; to?: number; insert?: string }[]]>([
    ["nothing typed meanwhile", []],
    ["typed at the end", [{ from: source.length, insert: "const x = 1;\n" }]],
    ["typed in the middle", [{ from: source.indexOf("f200"), insert: "g" }]],
    ["a line deleted", [{ from: source.indexOf("export function f10("), to: source.indexOf("export function f11(") }]],
    ["a string opened and left open", [{ from: source.indexOf("return", 5000), insert: '"' }]],
    ["a comment opened over the rest", [{ from: 3000, insert: "/*" }]],
  ])("starts the editor's parse: %s", (_name, edits) => {
    const tree = unflatTree(flatTree(parser.configure({ dialect: "ts" }).parse(source)), nodeSet);
    let changes = ChangeSet.empty(source.length);
    let doc = Text.of(source.split("\n"));
    for (const e of edits) {
      const c = ChangeSet.of(e, doc.length);
      doc = c.apply(doc);
      changes = changes.compose(c);
    }
    const seeded = seededSupport(javascript({ typescript: true }), seedOf(tree, changes));
    const fresh = typescriptLanguage.parser.parse(doc.toString()).toString();
    // The editor's own parse, started from the seed: the same tree as a parse from scratch.
    const state = EditorState.create({ doc, extensions: seeded });
    expect(ensureSyntaxTree(state, doc.length, 10_000)?.toString()).toBe(fresh);
    // Its parser reads a document as well as a string.
    expect(seededSupport(javascript({ typescript: true }), []).language.parser.parse(new DocInput(doc)).toString()).toBe(fresh);
  });

  it("stays whole once the editor takes it, while the file is typed in at its end", () => {
    const seed = unflatTree(flatTree(parser.configure({ dialect: "ts" }).parse(source)), nodeSet);
    // As the editor takes it: a plain-text editor whose language slot is filled in.
    const slot = new Compartment();
    let state = EditorState.create({ doc: source, extensions: slot.of([]) });
    state = state.update({ effects: slot.reconfigure(seededSupport(javascript({ typescript: true }), seedOf(seed, ChangeSet.empty(source.length)))) }).state;
    // Its second half is the seed's own nodes, not a parse afresh.
    const fromSeed = new Set<Tree>();
    const collect = (t: Tree) => {
      fromSeed.add(t);
      for (const c of t.children) if (c instanceof Tree) collect(c);
    };
    collect(seed);
    let reusedLate = 0;
    const walk = (t: Tree, at: number) =>
      t.children.forEach((c, i) => {
        if (!(c instanceof Tree)) return;
        const from = at + t.positions[i]!;
        if (from >= source.length / 2 && fromSeed.has(c)) reusedLate++;
        else walk(c, from);
      });
    walk(syntaxTree(state), 0);
    expect(reusedLate).toBeGreaterThan(0);
    // The editor stops a parse at its first screen and at each key's caret;
    // a tree cut there would leave the rest of the file to parse afresh.
    const short = [state.doc.length - syntaxTree(state).length];
    for (const key of "abc") {
      state = state.update({ changes: { from: state.doc.length, insert: key } }).state;
      short.push(state.doc.length - syntaxTree(state).length);
    }
    expect(short).toEqual([0, 0, 0, 0]);
    expect(syntaxTree(state).toString()).toBe(typescriptLanguage.parser.parse(state.doc.toString()).toString());
  });
});

describe("the parsing worker", () => {
  it("goes once no parse waits on it, and the next parse starts another", async () => {
    const made: StubWorker[] = [];
    class StubWorker {
      onmessage: ((e: { data: { id: number; flat: null } }) => void) | null = null;
      onerror: (() => void) | null = null;
      posted: { id: number }[] = [];
      terminated = false;
      constructor() {
        made.push(this);
      }
      postMessage(m: { id: number }) {
        this.posted.push(m);
      }
      terminate() {
        this.terminated = true;
      }
    }
    vi.stubGlobal("Worker", StubWorker);
    try {
      const first = parsedElsewhere("typescript", "const a = 1;");
      const second = parsedElsewhere("typescript", "const b = 2;");
      expect(made).toHaveLength(1);
      const w = made[0]!;
      w.onmessage!({ data: { id: w.posted[0]!.id, flat: null } });
      // The second file still waits for its tree.
      expect(w.terminated).toBe(false);
      w.onmessage!({ data: { id: w.posted[1]!.id, flat: null } });
      expect(w.terminated).toBe(true);
      await expect(Promise.all([first, second])).resolves.toEqual([null, null]);
      void parsedElsewhere("typescript", "const c = 3;");
      expect(made).toHaveLength(2);
      expect(made[1]!.posted).toHaveLength(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
