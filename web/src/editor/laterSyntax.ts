// A large file's syntax, worked out before the editor takes its language.
// Until the parse has reached the caret, every key runs CodeMirror's parser
// for up to 20 ms before its echo, and its background parse stops after 3 s
// of work each half minute, which a 5 MB file outlasts: typing in one lost
// a frame a key. Here such a file opens as plain text; at the first pause in
// the typing its parse runs in a worker where the worker knows its grammar,
// else in the time each frame leaves (edits meanwhile are collected), and
// the language comes in with that tree as its start, so the editor's first
// parse only reuses it and reparses what was typed since. Parsed on the
// page, even in short slices, the file still cost frames while typing.
import { ChangeSet, type Compartment, type Extension, type Text } from "@codemirror/state";
import { Language, LanguageSupport } from "@codemirror/language";
import { EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import { type ChangedRange, type Input, type NodeSet, Parser, type PartialParse, type Tree, TreeFragment } from "@lezer/common";
import { type Flat, unflatTree } from "./flatTree";

// Past this many characters the parse is done first: below it, the
// editor's own parse catches up within its first slices.
export const LATER_SYNTAX = 512 * 1024;

// How long the person has not typed before a large file's parse starts.
const QUIET_MS = 600;

// At most this long a frame: a key's echo and its frame come first.
const SLICE_MS = 6;

// A document as the parser reads it.
export class DocInput implements Input {
  readonly lineChunks = false;
  constructor(private readonly doc: Text) {}
  get length() {
    return this.doc.length;
  }
  chunk(from: number): string {
    return this.doc.sliceString(from, Math.min(this.doc.length, from + 4096));
  }
  read(from: number, to: number): string {
    return this.doc.sliceString(from, to);
  }
}

// At most this much of a document left to parse afresh, and a parse that
// reuses the rest is run to the document's end.
const WHOLE_WITHIN = 64 * 1024;

// A parse that goes on past where it was told to stop. The editor stops its
// parses at the first screen and at the caret: a tree of a large file cut
// there replaces the one it was reused from, and the rest of the file is
// then parsed afresh, 20 ms at each key. With most of it to reuse, the
// whole tree costs little more than the cut one.
class Whole implements PartialParse {
  constructor(private readonly inner: PartialParse) {}
  advance(): Tree | null {
    return this.inner.advance();
  }
  get parsedPos(): number {
    return this.inner.parsedPos;
  }
  stopAt(): void {}
  get stoppedAt(): null {
    return null;
  }
}

// A parser whose first parse starts from a given tree's fragments, and whose
// parses that can reuse nearly all of the document run to its end.
class Seeded extends Parser {
  constructor(
    private readonly inner: Parser,
    private seed: readonly TreeFragment[] | null,
  ) {
    super();
  }
  private seedFor = -1;
  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    // A language put in by reconfiguring starts its parse twice in that one
    // transaction (the second start drops the first): the seed is there for
    // both, and gone before the document can change.
    const seed = this.seed && (this.seedFor < 0 || this.seedFor === input.length) ? this.seed : null;
    if (seed && this.seedFor < 0) {
      this.seedFor = input.length;
      queueMicrotask(() => (this.seed = null));
    }
    const from = fragments.length || !seed ? fragments : seed;
    const parse = this.inner.createParse(input, from, ranges);
    const reused = from.reduce((n, f) => n + (f.to - f.from), 0);
    return input.length - reused <= WHOLE_WITHIN ? new Whole(parse) : parse;
  }
}

// The fragments of `tree` (of the document as it was) where the document is now.
export function seedOf(tree: Tree, since: ChangeSet): readonly TreeFragment[] {
  const ranges: ChangedRange[] = [];
  since.iterChangedRanges((fromA, toA, fromB, toB) => ranges.push({ fromA, toA, fromB, toB }));
  return TreeFragment.applyChanges(TreeFragment.addTree(tree), ranges);
}

export function seededSupport(support: LanguageSupport, seed: readonly TreeFragment[]): LanguageSupport {
  const lang = support.language;
  return new LanguageSupport(new Language(lang.data, new Seeded(lang.parser, seed), [], lang.name), support.support);
}

let worker: Worker | null | undefined;
let next = 0;
const waiting = new Map<number, (flat: Flat | null) => void>();

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./syntax.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<{ id: number; flat: Flat | null }>) => {
      waiting.get(e.data.id)?.(e.data.flat);
      waiting.delete(e.data.id);
      // A parse leaves the worker's heap holding the file's text and what
      // parsing it made, several times the file's size, until a collection
      // the idle worker has no reason to run: with nothing more to parse, the
      // worker goes, and the next large file starts another.
      if (waiting.size === 0) {
        worker?.terminate();
        worker = undefined;
      }
    };
    worker.onerror = () => {
      // A worker that cannot run: what waits is parsed on the page instead.
      worker = null;
      for (const w of waiting.values()) w(null);
      waiting.clear();
    };
  } catch {
    worker = null;
  }
  return worker;
}

// The tree of `text` from the worker; null where it has no grammar for the language.
export function parsedElsewhere(language: string, text: string): Promise<Flat | null> {
  const w = theWorker();
  if (!w) return Promise.resolve(null);
  const id = ++next;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    w.postMessage({ id, language, text });
  });
}

// Parses the document once the typing pauses (`text`, when the document
// still holds exactly it, goes to the worker as it is) and then puts
// `support` into `slot`.
export function laterSyntax(support: LanguageSupport, slot: Compartment, text?: string): Extension {
  return ViewPlugin.fromClass(
    class {
      private parse: PartialParse | null = null;
      private since: ChangeSet;
      private pending = 0;
      private done = false;
      private quiet: ReturnType<typeof setTimeout> | undefined;
      private readonly opened: Text;
      constructor(private readonly view: EditorView) {
        this.opened = view.state.doc;
        this.since = ChangeSet.empty(view.state.doc.length);
        this.quiet = setTimeout(() => this.start(), QUIET_MS);
      }
      // The parse takes a core for seconds: on four cores, the one the
      // person's typing needs. It waits for a pause in the typing.
      private start() {
        this.quiet = undefined;
        if (this.done) return;
        const view = this.view;
        const doc = view.state.doc;
        // Edits from here on are mapped onto the tree of this document.
        this.since = ChangeSet.empty(doc.length);
        const onPage = () => {
          if (this.done) return;
          this.parse = support.language.parser.startParse(new DocInput(doc));
          this.schedule();
        };
        // The worker's tree has the page's node types only by their numbers.
        const set = (support.language.parser as Parser & { nodeSet?: NodeSet }).nodeSet;
        // Typed into before the pause: the text as it is now (built once).
        const whole = doc === this.opened ? text : doc.toString();
        if (whole === undefined || !set || whole.length !== doc.length || whole.includes("\r")) {
          onPage();
          return;
        }
        parsedElsewhere(support.language.name, whole).then((flat) => (flat ? this.finish(unflatTree(flat, set)) : onPage()), onPage);
      }
      private finish(tree: Tree) {
        if (this.done) return;
        this.done = true;
        this.view.dispatch({ effects: slot.reconfigure(seededSupport(support, seedOf(tree, this.since))) });
      }
      update(u: ViewUpdate) {
        if (u.docChanged && !this.done) this.since = this.since.compose(u.changes);
        if (this.quiet !== undefined && (u.docChanged || u.selectionSet)) {
          clearTimeout(this.quiet);
          this.quiet = setTimeout(() => this.start(), QUIET_MS);
        }
      }
      private schedule() {
        this.pending = requestIdleCallback((deadline) => {
          this.pending = 0;
          const end = performance.now() + Math.min(SLICE_MS, Math.max(1, deadline.timeRemaining() - 2));
          for (;;) {
            const tree = this.parse!.advance();
            if (tree) return this.finish(tree);
            if (performance.now() >= end) return this.schedule();
          }
        });
      }
      destroy() {
        this.done = true;
        clearTimeout(this.quiet);
        if (this.pending) cancelIdleCallback(this.pending);
        this.pending = 0;
      }
    },
  );
}
