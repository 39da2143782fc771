// The xterm side of a terminal, loaded on demand (its own chunk): one xterm
// with the fit add-on in a given element, drawn by the DOM renderer, or by
// WebGL while it is the focused terminal (the add-on is a chunk of its own).
import { Terminal, type ILink, type ILinkProvider } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import type { WebglAddon } from "@xterm/addon-webgl";
import "@xterm/xterm/css/xterm.css";

export interface XtermOptions {
  onData: (data: string) => void;
  onResize: (cols: number, rows: number) => void;
  onLink: (target: string) => void;
  // The link under the pointer, null once it leaves: its target is shown
  // before anything opens.
  onHover?: (target: string | null) => void;
  // The view reached the top of what the xterm holds (the person scrolled there).
  onTop?: () => void;
  // The view is at the bottom again, following the output.
  onBottom?: () => void;
  light: boolean;
  // Lines kept above the screen.
  scrollback: number;
  // Made at this size and written before it is put in its element (`open`):
  // a terminal being drawn afresh behind the one on screen.
  later?: { cols: number; rows: number };
}

export interface Xterm {
  term: Terminal;
  // Puts a terminal made `later` in its element; nothing for one already there.
  open(): void;
  write(data: Uint8Array, parsed?: () => void): void;
  fit(): void;
  focus(): void;
  // WebGL on or off; off, a lost context or no WebGL at all leave the DOM renderer.
  gpu(on: boolean): void;
  dispose(): void;
}

// The element an xterm lives in. `screenLines` reads the rows on screen, for
// whatever reads the page: a WebGL canvas has no text of its own.
export interface TermHost extends HTMLElement {
  screenLines?: () => string[];
}

// Once WebGL failed to start here it will not start for another terminal.
let webglMissing = false;
let webglChunk: Promise<typeof import("@xterm/addon-webgl")> | null = null;

export function webglAvailable(): boolean {
  return !webglMissing;
}

const DARK = { background: "#0f1114", foreground: "#e4e7ec", cursor: "#5b9cff", selectionBackground: "#2c3e5c" };
// On a light ground the usual ANSI white and yellow would be unreadable.
const LIGHT = {
  background: "#ffffff",
  foreground: "#1c2027",
  cursor: "#2563eb",
  selectionBackground: "#c7d7fb",
  black: "#1c2027",
  red: "#c92a2a",
  green: "#2f7d32",
  yellow: "#9a6700",
  blue: "#1f5fd1",
  magenta: "#8e3bb5",
  cyan: "#0b7285",
  white: "#6b7280",
  brightBlack: "#5f6876",
  brightRed: "#e03131",
  brightGreen: "#37a13b",
  brightYellow: "#b7791f",
  brightBlue: "#2563eb",
  brightMagenta: "#a348d1",
  brightCyan: "#1098ad",
  brightWhite: "#4b5563",
};

// Web addresses and file paths (with an optional :line[:col]) in a line.
const LINK = /\bhttps?:\/\/[^\s"'<>`]+[^\s"'<>`.,;:!?)\]]|(?:^|(?<=[\s("'`]))(?:~|\.{1,2})?\/[\w.\-/@+]+(?::\d+(?::\d+)?)?/g;

export function linksIn(text: string): { start: number; end: number; target: string }[] {
  const out: { start: number; end: number; target: string }[] = [];
  for (const m of text.matchAll(LINK)) {
    const target = m[0];
    if (target === "/" || target.length < 2) continue;
    out.push({ start: m.index, end: m.index + target.length, target });
  }
  return out;
}

// A link opens on Ctrl+click (Cmd on a Mac keyboard), as in other
// terminals: a plain click selects text, and an OSC 8 link's visible text
// may say anything about where it goes.
export function opensLink(event: Pick<MouseEvent, "ctrlKey" | "metaKey">): boolean {
  return event.ctrlKey || event.metaKey;
}

// xterm puts three stylesheets of its own in each terminal: its renderer's
// size and colours (some 800 rules), scoped by a class of that terminal's
// and written again on every resize and option change, and its scroll
// bar's. WebKit keeps well over a megabyte for every stylesheet put in the
// page, changed or taken out, so each terminal made, resized or disposed
// cost that much. Here xterm's stylesheets stay empty: their rules, with
// the terminal's class made one of the sheet's, go into one sheet in the
// head kept for every terminal writing the same ones, and the terminal
// carries that sheet's class.
const OWNER = /xterm-dom-renderer-owner-\d+/;
const BLINK = /\b(blink_(?:underline|bar|block))_\d+\b/g;
// The engine's own text accessor of an element, whichever prototype holds it.
function textAccessor(el: Node): PropertyDescriptor {
  for (let p: object | null = Object.getPrototypeOf(el) as object; p; p = Object.getPrototypeOf(p) as object | null) {
    const d = Object.getOwnPropertyDescriptor(p, "textContent");
    if (d?.set) return d;
  }
  throw new Error("The page has no text accessor.");
}

interface SharedSheet {
  key: string;
  cls: string | null; // the class its rules are scoped by; null for rules of every terminal
  el: HTMLStyleElement;
  users: number;
}
const sheets = new Map<string, SharedSheet>();
let sheetsMade = 0;

// A style element for xterm to write into, kept empty: what it is given
// goes to the shared sheet for those rules. `terminal` is the element the
// rules' own class is on.
function sharedStyle(doc: Document, make: Document["createElement"], terminal: () => HTMLElement | null | undefined): HTMLStyleElement {
  const el = make.call(doc, "style") as HTMLStyleElement;
  const textOf = textAccessor(el);
  let used: SharedSheet | null = null;
  const release = () => {
    const s = used;
    used = null;
    if (!s) return;
    if (s.cls) terminal()?.classList.remove(s.cls);
    if (--s.users > 0) return;
    s.el.remove();
    sheets.delete(s.key);
  };
  Object.defineProperty(el, "textContent", {
    configurable: true,
    get: () => textOf.get!.call(el),
    set: (text: string) => {
      const own = OWNER.exec(text)?.[0];
      const key = own ? text.replaceAll(own, "\0").replace(BLINK, "$1_\0") : text;
      if (used?.key === key) return;
      let s = sheets.get(key);
      if (!s) {
        const cls = own ? `xterm-shared-${++sheetsMade}` : null;
        const sheet = make.call(doc, "style") as HTMLStyleElement;
        sheet.dataset.xtermShared = cls ?? "";
        textOf.set!.call(sheet, cls ? key.replaceAll("\0", cls) : key);
        doc.head.append(sheet);
        s = { key, cls, el: sheet, users: 0 };
        sheets.set(key, s);
      }
      s.users++;
      release();
      used = s;
      if (s.cls) terminal()?.classList.add(s.cls);
    },
  });
  // xterm removes its style elements when the part holding one is disposed.
  el.remove = () => {
    release();
    Element.prototype.remove.call(el);
  };
  return el;
}

// Opens `term` in `host` with every style element xterm makes meanwhile
// (its scroll bar's; the renderer's are made by its patched prototype) one
// of ours.
function openSharing(term: Terminal, host: HTMLElement): void {
  const doc = host.ownerDocument;
  const own = Object.getOwnPropertyDescriptor(doc, "createElement");
  const make = doc.createElement;
  doc.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
    return tag === "style" ? sharedStyle(doc, make, () => term.element) : make.call(doc, tag, options);
  } as Document["createElement"];
  try {
    term.open(host);
  } finally {
    if (own) Object.defineProperty(doc, "createElement", own);
    else delete (doc as Partial<Document>).createElement;
  }
}

interface DomRendererInternals {
  _document: Document;
  _element: HTMLElement;
  _themeStyleElement?: HTMLStyleElement;
  _dimensionsStyleElement?: HTMLStyleElement;
  _injectCss(colors: unknown): void;
  _updateDimensions(): void;
}

// The renderer's class is not exported: it is found on a terminal opened
// out of the page (whose stylesheets therefore cost nothing), once.
let rendererPatched = false;
function shareRendererSheets(): void {
  if (rendererPatched) return;
  rendererPatched = true;
  const probe = new Terminal({ cols: 2, rows: 1 });
  try {
    probe.open(document.createElement("div"));
    const renderer = (probe as unknown as { _core?: { _renderService?: { _renderer?: { value?: object } } } })._core?._renderService?._renderer?.value;
    const proto = renderer && (Object.getPrototypeOf(renderer) as Partial<DomRendererInternals>);
    const inject = proto?._injectCss;
    const dimensions = proto?._updateDimensions;
    // Another xterm than the one this was written for: its renderer keeps its own sheets.
    if (!proto || typeof inject !== "function" || typeof dimensions !== "function" || !("_themeStyleElement" in renderer)) return;
    proto._injectCss = function (this: DomRendererInternals, colors: unknown) {
      this._themeStyleElement ??= sharedStyle(this._document, Document.prototype.createElement, () => this._element);
      inject.call(this, colors);
    };
    proto._updateDimensions = function (this: DomRendererInternals) {
      this._dimensionsStyleElement ??= sharedStyle(this._document, Document.prototype.createElement, () => this._element);
      dimensions.call(this);
    };
  } finally {
    probe.dispose();
  }
}

export function createXterm(host: TermHost, options: XtermOptions): Xterm {
  shareRendererSheets();
  const hover = (target: string | null) => options.onHover?.(target);
  const term = new Terminal({
    allowProposedApi: true,
    cursorBlink: false,
    fontFamily: '"JetBrains Mono Variable", ui-monospace, monospace',
    fontSize: 13,
    lineHeight: 1.15,
    scrollback: options.scrollback,
    ...options.later,
    theme: options.light ? LIGHT : DARK,
    linkHandler: {
      activate: (e, uri) => opensLink(e) && options.onLink(uri),
      hover: (_e, uri) => hover(uri),
      leave: () => hover(null),
      allowNonHttpProtocols: false,
    },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  const provider: ILinkProvider = {
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1);
      if (!line) return callback(undefined);
      const text = line.translateToString(true);
      const links: ILink[] = linksIn(text).map((l) => ({
        range: { start: { x: l.start + 1, y }, end: { x: l.end, y } },
        text: l.target,
        decorations: { underline: true, pointerCursor: true },
        activate: (e) => opensLink(e) && options.onLink(l.target),
        hover: () => hover(l.target),
        leave: () => hover(null),
      }));
      callback(links.length ? links : undefined);
    },
  };
  const subs = [
    term.registerLinkProvider(provider),
    term.onData(options.onData),
    term.onResize(({ cols, rows }) => options.onResize(cols, rows)),
    term.onScroll((y) => {
      if (y === 0) options.onTop?.();
      else if (y === term.buffer.active.baseY) options.onBottom?.();
    }),
  ];
  // The wheel turned up at the top already moves nothing, and says so only here.
  term.attachCustomWheelEventHandler((event) => {
    if (event.deltaY < 0 && term.buffer.active.viewportY === 0) options.onTop?.();
    return true;
  });
  let opened = false;
  const open = () => {
    if (opened || disposed) return;
    opened = true;
    openSharing(term, host);
    // Written before it was open, its scroll bar knows nothing of its lines
    // (xterm sets it on the next scroll or resize): set it now, or the wheel
    // would find it at its top already. xterm has no public call for it.
    (term as unknown as { _core?: { _viewport?: { queueSync?(): void } } })._core?._viewport?.queueSync?.();
    host.screenLines = () => {
      const buffer = term.buffer.active;
      const rows: string[] = [];
      for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) rows.push(buffer.getLine(y)?.translateToString(true) ?? "");
      return rows;
    };
    host.dataset.renderer = "dom";
  };

  const refit = () => {
    if (opened && host.clientWidth > 0 && host.clientHeight > 0) fit.fit();
  };
  let webgl: WebglAddon | null = null;
  let wanted = false;
  let disposed = false;
  const dropWebgl = () => {
    const addon = webgl;
    webgl = null;
    if (!addon) return;
    addon.dispose();
    if (!disposed) {
      host.dataset.renderer = "dom";
      refit();
    }
  };
  const startWebgl = async () => {
    webglChunk ??= import("@xterm/addon-webgl");
    const { WebglAddon } = await webglChunk;
    if (!wanted || webgl || disposed || webglMissing || !opened) return;
    const addon = new WebglAddon();
    try {
      term.loadAddon(addon);
    } catch {
      // No WebGL2 in this engine (or no context to be had): the DOM renderer stays.
      webglMissing = true;
      addon.dispose();
      return;
    }
    webgl = addon;
    // The engine takes contexts back under pressure; the DOM renderer draws on.
    addon.onContextLoss(() => {
      if (webgl === addon) dropWebgl();
    });
    host.dataset.renderer = "webgl";
    refit();
  };

  if (!options.later) open();

  return {
    term,
    open,
    write: (data, parsed) => term.write(data, parsed),
    fit: refit,
    focus: () => term.focus(),
    gpu: (on) => {
      wanted = on;
      if (!on) dropWebgl();
      else if (!webgl && !disposed && !webglMissing) {
        startWebgl().catch(() => {
          webglMissing = true;
        });
      }
    },
    dispose: () => {
      hover(null);
      wanted = false;
      dropWebgl();
      disposed = true;
      for (const s of subs) s.dispose();
      term.dispose();
      if (!opened) return;
      delete host.screenLines;
      delete host.dataset.renderer;
    },
  };
}

// How far up from where it is expected the line on screen is looked for:
// output that came while the other one was drawn moved it up by as many lines.
const CARRY_SEARCH = 2000;

// What a terminal shows, to be shown again by another one drawn afresh
// from the same output with more lines above (`showView`): the rows on its
// screen, how far they are from its last line, and the selection.
export interface View {
  screen: string[];
  fromEnd: number;
  top: number;
  selection: { x: number; y: number; length: number } | null;
}

export function viewOf(term: Terminal): View {
  const buffer = term.buffer.active;
  const top = buffer.viewportY;
  const screen = Array.from({ length: Math.min(term.rows, buffer.length - top) }, (_, k) => buffer.getLine(top + k)?.translateToString(true) ?? "");
  const s = term.getSelectionPosition();
  const selection = s ? { x: s.start.x, y: s.start.y, length: (s.end.y - s.start.y) * term.cols + s.end.x - s.start.x } : null;
  return { screen, fromEnd: buffer.length - top, top, selection };
}

// Scrolls a terminal drawn afresh, not yet open (its buffer alone moves,
// and its viewport starts there), so that the line at the top of the
// screen stays at the top; answers how many rows further down than in the
// first terminal the same text is, for its selection. Both end in the
// same lines unless output came after the first had its last, so the line
// is looked for from where it would be then, upwards.
export function placeView(term: Terminal, view: View): number {
  const buffer = term.buffer.active;
  const text = (y: number) => buffer.getLine(y)?.translateToString(true) ?? "";
  const expected = Math.max(0, buffer.length - view.fromEnd);
  const same = (y: number) => view.screen.every((line, k) => text(y + k) === line);
  let at = expected;
  for (let y = expected; y >= Math.max(0, expected - CARRY_SEARCH); y--) {
    if (same(y)) {
      at = y;
      break;
    }
  }
  term.scrollToLine(at);
  return at - view.top;
}

// The selection of `view` in a terminal placed by `placeView`, once open.
export function selectAgain(term: Terminal, view: View, shift: number): void {
  if (view.selection) term.select(view.selection.x, view.selection.y + shift, view.selection.length);
}
