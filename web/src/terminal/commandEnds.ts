// When a command typed in a terminal has ended, for the views that show what
// commands change. A shell that marks its prompts (OSC 133, as shell
// integrations print it: "A" where a prompt starts, "D" where a command
// ended) says so exactly; for the others the end is the moment the output
// that followed the person's Enter settles. A long command that pauses its
// output may count more than once: each is only a cue to read again.
export const SETTLE_MS = 400;
// After this long without an Enter, output (a clock, a tail -f) is no cue.
export const ARMED_MS = 10 * 60_000;

const MARK = [0x1b, 0x5d, 0x31, 0x33, 0x33, 0x3b]; // ESC ] 1 3 3 ;

interface Term {
  armedAt: number | null; // when the last Enter was typed
  marks: boolean; // the shell marks its prompts: only its marks count
  tail: number[]; // the end of the last chunk, for a mark cut in two
  timer: ReturnType<typeof setTimeout> | null;
}

export class CommandEnds {
  private terms = new Map<string, Term>();

  constructor(
    private readonly ended: (id: string) => void,
    private readonly now: () => number = () => Date.now(),
  ) {}

  private term(id: string): Term {
    let t = this.terms.get(id);
    if (!t) {
      t = { armedAt: null, marks: false, tail: [], timer: null };
      this.terms.set(id, t);
    }
    return t;
  }

  // What the person sent to the terminal.
  input(id: string, data: string): void {
    if (data.includes("\r") || data.includes("\n")) this.term(id).armedAt = this.now();
  }

  // What the terminal printed.
  output(id: string, bytes: Uint8Array): void {
    const t = this.term(id);
    const mark = this.markIn(t, bytes);
    if (mark) {
      t.marks = true;
      if (mark === 0x41 || mark === 0x44) this.fire(id, t);
      return;
    }
    if (t.marks || t.armedAt === null) return;
    if (this.now() - t.armedAt > ARMED_MS) {
      t.armedAt = null;
      return;
    }
    if (t.timer) clearTimeout(t.timer);
    t.timer = setTimeout(() => this.fire(id, t), SETTLE_MS);
  }

  forget(id: string): void {
    const t = this.terms.get(id);
    if (t?.timer) clearTimeout(t.timer);
    this.terms.delete(id);
  }

  private fire(id: string, t: Term): void {
    if (t.timer) clearTimeout(t.timer);
    t.timer = null;
    if (this.terms.get(id) === t) this.ended(id);
  }

  // The letter of the last prompt mark in these bytes (a mark cut at the
  // last chunk's end counts here), or 0; keeps a mark's start cut at this
  // chunk's end.
  private markIn(t: Term, bytes: Uint8Array): number {
    let buf = bytes;
    if (t.tail.length) {
      buf = new Uint8Array(t.tail.length + bytes.length);
      buf.set(t.tail);
      buf.set(bytes, t.tail.length);
    }
    let found = 0;
    t.tail = [];
    // Found by its "]", which coloured output seldom holds, rather than by
    // its ESC, which it holds every few bytes: this runs for every chunk.
    for (let b = buf.indexOf(0x5d, 1); b >= 0; b = buf.indexOf(0x5d, b + 1)) {
      const i = b - 1;
      if (buf[i] !== 0x1b) continue;
      let j = 2;
      while (j < MARK.length && i + j < buf.length && buf[i + j] === MARK[j]) j++;
      if (i + j === buf.length) t.tail = Array.from(buf.subarray(i));
      else if (j === MARK.length) found = buf[i + j]!;
    }
    if (buf[buf.length - 1] === 0x1b) t.tail = [0x1b];
    return found;
  }
}
