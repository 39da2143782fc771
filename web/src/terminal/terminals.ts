// Every terminal of the page: its bytes (a TermFeed per session, fed by
// "pty-output" whether or not it is on screen), its xterm while it has one,
// and the input and size it sends back. At most LIVE_LIMIT xterms live at
// once; the least recently shown hidden ones are parked (disposed) and
// replayed from their log when shown again. An xterm keeps SHORT_SCROLLBACK
// lines above its screen; the log holds the rest of SCROLLBACK, and the
// person scrolling to the top of what it holds draws it afresh with them all.
import { createStore } from "solid-js/store";
import { invoke, listen, sentenceOf } from "../bridge";
import { noteOutsideChanges } from "../state/outsideChanges";
import { toast } from "../state/toasts";
import { CommandEnds } from "./commandEnds";
import { LOG_LINES, LivePool, SCROLLBACK, type Sink, TermFeed } from "./feed";
import { WorkerShadow, keyTyped, shadowRoom } from "./shadowClient";
import type { Xterm } from "./xterm";
import { openAsked } from "../ui/links";

export const LIVE_LIMIT = 10;
// The lines a live xterm keeps above its screen until the person scrolls to
// their top: each of its lines costs as much as one of its cells a column
// long, and the log holds the same lines for a fraction of that.
export const SHORT_SCROLLBACK = 1000;
// What a short xterm keeps of the log's end, its screen's lines among them
// (a screen's margin, as the log keeps beyond SCROLLBACK).
const SHORT_KEPT = SHORT_SCROLLBACK + (LOG_LINES - SCROLLBACK);

interface Entry {
  id: string;
  feed: TermFeed;
  shadow: WorkerShadow;
  xterm: Xterm | null;
  mount: HTMLElement | null; // where the view wants its xterm
  making: boolean;
  gpu: boolean; // the focused terminal draws with WebGL
  grown: boolean; // the xterm keeps SCROLLBACK lines, not SHORT_SCROLLBACK
  next: Xterm | null; // the xterm with all the lines, being written behind the one on screen
  cols: number;
  rows: number;
  cwd: string;
  host?: string;
  resizeTimer?: ReturnType<typeof setTimeout>;
}

type XtermModule = typeof import("./xterm");

// The target of the link under the pointer, by terminal, for its view to show.
const [linkHover, setLinkHover] = createStore<Record<string, string | undefined>>({});
export { linkHover };

const entries = new Map<string, Entry>();
const pool = new LivePool(LIVE_LIMIT);
// A command's end in any terminal may have changed files others show.
const commandEnds = new CommandEnds(() => noteOutsideChanges());
// The one terminal holding a WebGL context: the engine keeps only a few.
let gpuHolder: Entry | null = null;
// The shown terminal of the focused pane, which WebGL draws when it is on.
let focusedEntry: Entry | null = null;

// The person's clicks and keys so far, and where the last one went. A
// terminal that is drawn only later (its code or its screen still loading)
// takes the focus then only if the person did nothing meanwhile, or only
// clicked into that terminal: a click or key elsewhere keeps its focus.
let acts = 0;
let lastAct: EventTarget | null = null;
if (typeof document !== "undefined") {
  const note = (event: Event) => {
    acts++;
    lastAct = event.target;
  };
  document.addEventListener("pointerdown", note, true);
  document.addEventListener("keydown", note, true);
}
function focusWhenDrawn(e: Entry): () => void {
  const asked = acts;
  return () => {
    const into = lastAct instanceof Node && !!e.mount?.contains(lastAct);
    if ((acts === asked || into) && focusedEntry === e) e.xterm?.focus();
  };
}
// A person's choice, kept on this computer, and off until they make it: the
// page cannot tell a graphics card from WebGL drawn in software, where the DOM
// renderer is the faster one by far (a third of the frames and twice the key
// to echo time with WebGL there).
const WEBGL_KEY = "corvex.terminal.webgl";

export function terminalWebgl(): boolean {
  try {
    return globalThis.localStorage?.getItem(WEBGL_KEY) === "1";
  } catch {
    return false;
  }
}

export function setTerminalWebgl(on: boolean): void {
  try {
    globalThis.localStorage?.setItem(WEBGL_KEY, on ? "1" : "0");
  } catch {
    // Not kept: it still holds until the app closes.
  }
  if (focusedEntry) useGpu(focusedEntry, on);
}
let loading: Promise<XtermModule> | null = null;
let loaded: XtermModule | null = null;
let started = false;

// Loads xterm's chunk once; the first terminal shown pays for it.
export function loadXterm(): Promise<XtermModule> {
  loading ??= import("./xterm").then((m) => (loaded = m));
  return loading;
}

function entry(id: string): Entry {
  let e = entries.get(id);
  if (!e) {
    const shadow = new WorkerShadow(id);
    const made: Entry = { id, feed: new TermFeed(undefined, undefined, shadow), shadow, xterm: null, mount: null, making: false, gpu: false, grown: false, next: null, cols: 100, rows: 30, cwd: "" };
    // What the xterm never drew (the shadow parsed it), and whether it still
    // waits for the shadow's state, is told on its element, where the
    // benchmarks read it.
    made.feed.onState = () => {
      if (!made.mount) return;
      made.mount.dataset.restores = String(made.feed.restores);
      made.mount.dataset.undrawn = String(made.feed.skipped);
      made.mount.dataset.skipping = made.feed.skipping ? "1" : "0";
    };
    e = made;
    entries.set(id, e);
  }
  return e;
}

// Hears the output of every terminal; call once at start.
export function startTerminals(): () => void {
  if (started) return () => {};
  started = true;
  const stop = listen("pty-output", ({ id, data }) => {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data as ArrayBufferLike);
    entry(id).feed.push(bytes);
    commandEnds.output(id, bytes);
    return shadowRoom();
  });
  return () => {
    started = false;
    stop();
  };
}

export function describeTerminal(id: string, facts: { cwd: string; host?: string }): void {
  const e = entry(id);
  e.cwd = facts.cwd;
  e.host = facts.host;
}

// Local text in the terminal (a notice between runs), drawn dim.
export function noteInTerminal(id: string, text: string): void {
  entry(id).feed.push(new TextEncoder().encode(`\r\n\x1b[2m${text}\x1b[0m\r\n`));
}

export function forgetTerminal(id: string): void {
  const e = entries.get(id);
  if (!e) return;
  if (focusedEntry === e) focusedEntry = null;
  useGpu(e, false);
  clearTimeout(e.resizeTimer);
  e.next?.dispose();
  e.xterm?.dispose();
  e.shadow.close();
  entries.delete(id);
  pool.forget(id);
  commandEnds.forget(id);
}

export function terminalSize(id: string): { cols: number; rows: number } {
  const e = entries.get(id);
  return e ? { cols: e.cols, rows: e.rows } : { cols: 100, rows: 30 };
}

export function feedOf(id: string): TermFeed | undefined {
  return entries.get(id)?.feed;
}

export function xtermOf(id: string): Xterm | null {
  return entries.get(id)?.xterm ?? null;
}

export function liveTerminals(): string[] {
  return [...entries.values()].filter((e) => e.xterm).map((e) => e.id);
}

// The view's element for this session's xterm; null when the view goes.
export function mountTerminal(id: string, el: HTMLElement | null): void {
  const e = entry(id);
  if (e.mount === el) return;
  if (e.xterm) park(e);
  e.mount = el;
  if (el && e.feed.visible) void ensureXterm(e);
}

export function showTerminal(id: string, shown: boolean, focus = false): void {
  const e = entry(id);
  if (shown && focus) focusedEntry = e;
  else if (focusedEntry === e) focusedEntry = null;
  useGpu(e, shown && focus && terminalWebgl());
  if (!shown) {
    e.feed.show(false);
    shrink(e);
    return;
  }
  pool.touch(id);
  if (!e.xterm) {
    e.feed.show(true);
    const focusLater = focusWhenDrawn(e);
    void ensureXterm(e).then(() => {
      fitTerminal(id);
      if (focus) focusLater();
    });
    return;
  }
  if (!e.feed.show(true)) {
    // Bytes it missed were dropped from the log: draw it afresh.
    park(e);
    const focusLater = focusWhenDrawn(e);
    void ensureXterm(e).then(() => focus && focusLater());
    return;
  }
  fitTerminal(id);
  if (focus) e.xterm.focus();
}

// Which terminals draw with WebGL now (at most one).
export function gpuTerminals(): string[] {
  return [...entries.values()].filter((e) => e.gpu).map((e) => e.id);
}

function useGpu(e: Entry, on: boolean): void {
  if (on && gpuHolder && gpuHolder !== e) useGpu(gpuHolder, false);
  if (e.gpu === on) return;
  e.gpu = on;
  if (on) gpuHolder = e;
  else if (gpuHolder === e) gpuHolder = null;
  e.xterm?.gpu(on);
}

export function focusTerminal(id: string): void {
  entries.get(id)?.xterm?.focus();
}

export function fitTerminal(id: string): void {
  const e = entries.get(id);
  if (e?.xterm && e.feed.visible) e.xterm.fit();
}

function park(e: Entry): void {
  e.feed.detach();
  e.next?.dispose();
  e.next = null;
  e.xterm?.dispose();
  e.xterm = null;
  e.grown = false;
  if (e.mount) e.mount.replaceChildren();
}

// The person scrolled to the top of what the xterm holds: when lines above
// it went, a new xterm keeping SCROLLBACK lines is written the log behind
// the one on screen (which keeps its screen, without output meanwhile) and
// takes its place once it has had all the first one had, showing the same
// line at the top and the same selection.
function grow(e: Entry): void {
  const old = e.xterm;
  if (!old || e.grown || e.next || !e.mount || !e.feed.visible || !loaded) return;
  const buffer = old.term.buffer.active;
  if (buffer.type !== "normal" || buffer.viewportY !== 0 || buffer.baseY < SHORT_SCROLLBACK) return;
  const next = makeXterm(e, e.mount, SCROLLBACK, { cols: old.term.cols, rows: old.term.rows });
  e.next = next;
  // Output keeps coming to it: it takes over once it has what the one on screen had.
  const upTo = e.feed.log.end;
  let unparsed = 0;
  // The feed keeps this sink once the new xterm has taken over: the one it
  // replaced, disposed, is not held by it (a disposed xterm keeps its lines).
  let replaced: Xterm | null = old;
  const sink: Sink = {
    write: (data, parsed) => {
      unparsed++;
      next.write(data, () => {
        unparsed--;
        parsed?.();
        if (!replaced || unparsed > 0 || e.feed.log.end - e.feed.behind < upTo || e.next !== next) return;
        swap(e, replaced, next);
        replaced = null;
      });
    },
  };
  e.feed.keptLines = LOG_LINES;
  e.feed.attach(sink);
}

function swap(e: Entry, old: Xterm, next: Xterm): void {
  const focused = !!old.term.textarea && old.term.textarea.ownerDocument.activeElement === old.term.textarea;
  const view = loaded!.viewOf(old.term);
  e.next = null;
  e.grown = true;
  old.dispose();
  e.xterm = next;
  const shift = loaded!.placeView(next.term, view);
  next.open();
  loaded!.selectAgain(next.term, view, shift);
  next.fit();
  if (e.gpu) next.gpu(true);
  if (focused) next.focus();
}

// Hidden, a grown xterm lets the lines above SHORT_SCROLLBACK go (the log
// still has them); one being drawn afresh is dropped with the one it was
// to replace, and the terminal is drawn from the log when shown again.
function shrink(e: Entry): void {
  if (e.next) park(e);
  else if (e.grown && e.xterm) {
    e.xterm.term.options.scrollback = SHORT_SCROLLBACK;
    e.feed.keptLines = SHORT_KEPT;
    e.grown = false;
  }
}

// Scrolled back down to the output, a grown xterm lets the lines above
// SHORT_SCROLLBACK go again (the log still has them, and the top draws them
// afresh once more): a terminal read back once no longer keeps five times
// the lines for as long as it is shown.
function giveBack(e: Entry): void {
  if (!e.grown || !e.xterm || e.next) return;
  const buffer = e.xterm.term.buffer.active;
  if (buffer.type !== "normal" || buffer.viewportY !== buffer.baseY) return;
  e.xterm.term.options.scrollback = SHORT_SCROLLBACK;
  e.feed.keptLines = SHORT_KEPT;
  e.grown = false;
}

function makeXterm(e: Entry, mount: HTMLElement, scrollback: number, later?: { cols: number; rows: number }): Xterm {
  const light = window.matchMedia?.("(prefers-color-scheme: light)").matches ?? false;
  return loaded!.createXterm(mount, {
    light,
    scrollback,
    later,
    onData: (data) => sendInput(e.id, data),
    onResize: (cols, rows) => sizeChanged(e, cols, rows),
    onLink: (target) => openTarget(e, target),
    onHover: (target) => setLinkHover(e.id, target ?? undefined),
    onTop: () => grow(e),
    onBottom: () => giveBack(e),
  });
}

async function ensureXterm(e: Entry): Promise<void> {
  if (e.xterm || e.making || !e.mount) return;
  e.making = true;
  try {
    await loadXterm();
    if (e.xterm || !e.mount || entries.get(e.id) !== e) return;
    const xterm = makeXterm(e, e.mount, SHORT_SCROLLBACK);
    e.xterm = xterm;
    e.feed.keptLines = SHORT_KEPT;
    e.feed.attach(xterm);
    xterm.fit();
    if (e.gpu) xterm.gpu(true);
    parkOverLimit();
  } catch (error) {
    toast.error(`The terminal could not be drawn: ${sentenceOf(error)}`);
  } finally {
    e.making = false;
  }
}

function parkOverLimit(): void {
  const live = new Set<string>();
  const shown = new Set<string>();
  for (const e of entries.values()) {
    if (e.xterm) live.add(e.id);
    if (e.feed.visible) shown.add(e.id);
  }
  for (const id of pool.overLimit(live, shown)) park(entries.get(id)!);
}

// Keys, paste and composed text: the terminal's own encoding of them.
export function sendInput(id: string, data: string): void {
  keyTyped();
  commandEnds.input(id, data);
  invoke("write_pty", { id, data }).catch((error: unknown) => noteInTerminal(id, sentenceOf(error)));
}

function sizeChanged(e: Entry, cols: number, rows: number): void {
  // The one being drawn behind keeps the size of the one on screen.
  if (e.next && e.xterm) e.next.term.resize(cols, rows);
  if (cols !== e.cols || rows !== e.rows) e.feed.resized(cols, rows);
  e.cols = cols;
  e.rows = rows;
  clearTimeout(e.resizeTimer);
  e.resizeTimer = setTimeout(() => {
    // A terminal whose process ended has nothing to resize: not an error.
    invoke("resize_pty", { id: e.id, cols, rows }).catch(() => {});
  }, 60);
}

// A file outside the terminal's folder, or a target with hidden characters,
// is asked about first, as in a chat.
function openTarget(e: Entry, target: string): void {
  openAsked(target, e.host ? { cwd: e.cwd, host: e.host } : { cwd: e.cwd }).catch((error: unknown) => toast.error(error));
}
