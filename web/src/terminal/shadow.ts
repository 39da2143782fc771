// A terminal's state kept by parsing every byte its log lets go of, so that
// an xterm that has to go on past bytes it never had (it fell behind a
// flood, or was parked and is drawn afresh) starts from the screen, modes,
// pen and title those bytes left, not from a blank terminal. A flood's
// middle is parsed here, off the page's thread (shadow.worker.ts), and never
// drawn.
//
// The headless terminal parses with the shown one's grid: a resize takes
// effect at the stream position it came at, as it would in an xterm that
// had every byte.
import { Terminal } from "@xterm/headless";
import { SerializeAddon } from "@xterm/addon-serialize";
import { scrolledOff } from "./scrolledOff";

export interface ShadowSnapshot {
  // Stream position up to which the text stands for the bytes.
  at: number;
  // Written into an xterm (after a reset), it leaves the shadow's state.
  text: string;
  rows: number;
}

// How the serializer begins the alternate screen (no cell holds an escape,
// so nothing else in its text reads so).
const ALTERNATE_START = "\x1b[?1049h\x1b[H";

interface Resize {
  at: number;
  cols: number;
  rows: number;
}

// What of xterm's core the snapshot needs and its public interface does not give.
interface Core {
  _inputHandler?: {
    _curAttrData?: { fg: number; bg: number; isBold(): number; isDim(): number; isItalic(): number; isUnderline(): number; isBlink(): number; isInverse(): number; isInvisible(): number; isStrikethrough(): number; isOverline(): number };
    // Whether the parser is between sequences, with no half-decoded character.
    _parser?: { currentState: number; _parseStack?: { state: number } };
    _parseStack?: { paused: boolean };
    _utf8Decoder?: { interim: Uint8Array };
  };
  buffer?: { scrollTop: number; scrollBottom: number };
  coreService?: { isCursorHidden: boolean };
  coreMouseService?: { activeEncoding: string };
}

// The part of xterm's core that parses at once. Its public write queues the
// bytes and parses them 12 ms at a time between timers, and a worker's timers
// in a chain wait at least 4 ms each: the shadow's worker, which does nothing
// else, sat idle a quarter of a flood between its own writes.
interface SyncCore extends Core {
  writeSync(data: Uint8Array): void;
}

const CR = new Uint8Array([0x0d]);

export class ShadowScreen {
  private readonly term: Terminal;
  private readonly core: SyncCore;
  private readonly serializer = new SerializeAddon();
  private pos = 0; // stream position after the last byte taken in
  private resizes: Resize[] = [];
  private title = "";
  skipped = 0; // bytes left unparsed, since they scroll off unseen

  // `skip`: leave out the plain lines a later run pushes off the screen
  // (scrolledOff.ts); off only to check that the state comes out the same.
  constructor(
    cols: number,
    rows: number,
    private readonly skip = true,
  ) {
    // The core warns once about parsing at once, which is all it does here.
    this.term = new Terminal({ cols, rows, scrollback: 0, allowProposedApi: true, logLevel: "error" });
    this.core = (this.term as unknown as { _core: SyncCore })._core;
    this.term.loadAddon(this.serializer as never);
    this.term.onTitleChange((t) => (this.title = t));
  }

  get position(): number {
    return this.pos;
  }

  // The grid from stream position `at` on.
  resize(at: number, cols: number, rows: number): void {
    this.resizes.push({ at, cols, rows });
    this.resizes.sort((a, b) => a.at - b.at);
    if (at <= this.pos) this.applyResizes();
  }

  // Bytes from stream position `at`; what was taken in already is skipped.
  // Answers false when bytes before `at` never came (the state is then not
  // exact; it goes on from here). They are parsed before it returns, and
  // `parsed` (when given) is called then.
  feed(at: number, bytes: Uint8Array, parsed?: () => void): boolean {
    let whole = true;
    if (at > this.pos) {
      whole = false;
      this.pos = at;
    }
    let data = at < this.pos ? bytes.subarray(Math.min(bytes.length, this.pos - at)) : bytes;
    while (data.length) {
      const next = this.resizes[0];
      const take = next && next.at > this.pos && next.at < this.pos + data.length ? next.at - this.pos : data.length;
      this.parse(data.subarray(0, take));
      this.pos += take;
      data = data.subarray(take);
      this.applyResizes();
    }
    parsed?.();
    return whole;
  }

  // Parses bytes within one grid. Most of a flood's lines are pushed off the
  // screen by the lines after them before anything else comes: those are
  // left out, all but the SGRs that set the pen, and a CR (the cursor stood
  // at a line's start there). That was most of what a hidden terminal's
  // flood cost.
  private parse(data: Uint8Array): void {
    // A run that begins inside a sequence (the last one ended in it): its
    // first line is parsed as it comes, which ends all but strings.
    if (this.skip && !this.between() && data.length > 4096) {
      const nl = data.indexOf(0x0a);
      if (nl < 0) return this.core.writeSync(data);
      this.core.writeSync(data.subarray(0, nl + 1));
      data = data.subarray(nl + 1);
    }
    const cut = this.skip && this.between() && this.wholeRegion() ? scrolledOff(data, this.term.rows) : null;
    if (cut) {
      for (const [from, to] of cut.pen) this.core.writeSync(data.subarray(from, to));
      this.core.writeSync(CR);
      this.skipped += cut.from;
      data = data.subarray(cut.from);
    }
    this.core.writeSync(data);
  }

  private between(): boolean {
    const input = this.core._inputHandler;
    const parser = input?._parser;
    if (!parser || !input._utf8Decoder || !input._parseStack) return false;
    return parser.currentState === 0 && !parser._parseStack?.state && !input._parseStack.paused && input._utf8Decoder.interim[0] === 0;
  }

  private wholeRegion(): boolean {
    const region = this.core.buffer;
    return !!region && region.scrollTop === 0 && region.scrollBottom === this.term.rows - 1;
  }

  // The state after every byte fed so far.
  snapshot(): Promise<ShadowSnapshot> {
    return Promise.resolve({ at: this.pos, text: this.restoreText(), rows: this.term.rows });
  }

  dispose(): void {
    this.term.dispose();
  }

  private applyResizes(): void {
    while (this.resizes.length && this.resizes[0]!.at <= this.pos) {
      const r = this.resizes.shift()!;
      if (r.cols !== this.term.cols || r.rows !== this.term.rows) this.term.resize(r.cols, r.rows);
    }
  }

  // The serialized screens and modes, then what the serializer leaves out:
  // the scroll region, the pen (an SGR set and not yet used), a hidden
  // cursor and the title.
  private restoreText(): string {
    const term = this.term;
    const core = (term as unknown as { _core?: Core })._core ?? {};
    const buffer = term.buffer.active;
    // The serializer goes on to the alternate screen's cells with the pen
    // its main screen's part left, while it writes those cells as if from
    // a reset pen: a bold or colour left set would spill onto them.
    const modes = this.serializer.serialize({ scrollback: 0 }).replace(ALTERNATE_START, `${ALTERNATE_START}\x1b[0m`);
    let out = modes;
    const region = core.buffer;
    if (region && (region.scrollTop !== 0 || region.scrollBottom !== term.rows - 1)) {
      // Setting the region homes the cursor: put it back after.
      out += `\x1b[${region.scrollTop + 1};${region.scrollBottom + 1}r`;
      const origin = term.modes.originMode;
      const y = origin ? buffer.cursorY - region.scrollTop : buffer.cursorY;
      out += `\x1b[${y + 1};${buffer.cursorX + 1}H`;
    }
    out += `\x1b[0m${penSgr(core)}`;
    if (core.coreService?.isCursorHidden) out += "\x1b[?25l";
    if (core.coreMouseService?.activeEncoding === "SGR") out += "\x1b[?1006h";
    if (this.title) out += `\x1b]2;${this.title.replace(/[\x00-\x1f\x7f]/g, "")}\x07`;
    return out;
  }
}

// The SGR that sets the pen the terminal would print the next character with.
function penSgr(core: Core): string {
  const a = core._inputHandler?._curAttrData;
  if (!a) return "";
  const parts: number[] = [];
  if (a.isBold()) parts.push(1);
  if (a.isDim()) parts.push(2);
  if (a.isItalic()) parts.push(3);
  if (a.isUnderline()) parts.push(4);
  if (a.isBlink()) parts.push(5);
  if (a.isInverse()) parts.push(7);
  if (a.isInvisible()) parts.push(8);
  if (a.isStrikethrough()) parts.push(9);
  if (a.isOverline()) parts.push(53);
  parts.push(...colour(a.fg, 30), ...colour(a.bg, 40));
  return parts.length ? `\x1b[${parts.join(";")}m` : "";
}

// xterm's colour word: the mode in bits 24-25 (0 default, 1 16-colour,
// 2 256-colour, 3 RGB), the colour in the low 24.
function colour(word: number, base: number): number[] {
  const mode = (word >>> 24) & 3;
  const value = word & 0xffffff;
  if (mode === 1 || mode === 2) {
    if (value < 8) return [base + value];
    if (value < 16) return [base + 60 + value - 8];
    return [base + 8, 5, value];
  }
  if (mode === 3) return [base + 8, 2, (value >> 16) & 255, (value >> 8) & 255, value & 255];
  return [];
}

// One session's shadow in this thread (the worker's, and tests'): made on
// the first bytes it is handed, with the grid in effect at the stream's start.
export class LocalShadow {
  private screen: ShadowScreen | null = null;
  private sizes: Resize[] = [];

  constructor(
    private readonly cols = 100,
    private readonly rows = 30,
  ) {}

  dropped(bytes: Uint8Array, at: number, parsed?: () => void): void {
    this.made().feed(at, bytes, parsed);
  }

  resized(cols: number, rows: number, at: number): void {
    if (this.screen) this.screen.resize(at, cols, rows);
    else this.sizes.push({ at, cols, rows });
  }

  async snapshot(ahead: Uint8Array, at: number): Promise<ShadowSnapshot | null> {
    const screen = this.made();
    if (ahead.length) screen.feed(at, ahead);
    return screen.snapshot();
  }

  dispose(): void {
    this.screen?.dispose();
    this.screen = null;
  }

  private made(): ShadowScreen {
    if (this.screen) return this.screen;
    let size = { cols: this.cols, rows: this.rows };
    const later: Resize[] = [];
    for (const r of this.sizes) {
      if (r.at <= 0) size = r;
      else later.push(r);
    }
    this.screen = new ShadowScreen(size.cols, size.rows);
    for (const r of later) this.screen.resize(r.at, r.cols, r.rows);
    this.sizes = [];
    return this.screen;
  }
}
