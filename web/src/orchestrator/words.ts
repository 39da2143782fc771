// Text the app hands an agent, with where it came from. An agent keeps what
// it read, so words a session that asks wrote make whoever receives them ask
// too, however they travel: every delivery and every tool answer that quotes
// titles or messages takes `Words`, never a bare string, so no road can hand
// over text whose origin was dropped on the way.

// Who wrote a piece: the person, the app itself, or one of the app's
// sessions (a conversation or a worker), with whether it asked the person
// before acting when it wrote.
export type Origin = { by: "person" } | { by: "app" } | Wrote;
export interface Wrote {
  by: "session";
  session: string;
  name: string;
  asked: boolean;
  at: number;
  // The piece it wrote, as the card that asks because of it quotes it.
  words: string;
}

const APP: Origin = { by: "app" };
const PERSON: Origin = { by: "person" };

export class Words {
  // Nominal: an object that merely looks like this is no Words.
  readonly #made = true;
  readonly text: string;
  readonly from: readonly Origin[];
  constructor(text: string, from: readonly Origin[]) {
    this.text = text;
    this.from = from.length ? from : [APP];
  }
  // Where an answer is serialised whole, only the text goes.
  toJSON(): string {
    return this.text;
  }
}

export const appWords = (text: string): Words => new Words(text, [APP]);
export const personWords = (text: string): Words => new Words(text, [PERSON]);
export const wrote = (text: string, origin: Origin): Words => new Words(text, [origin]);

// One piece of the origins each, once.
function merged(lists: readonly (readonly Origin[])[]): Origin[] {
  const out: Origin[] = [];
  for (const l of lists)
    for (const o of l) {
      if (o.by === "session" ? out.some((x) => x.by === "session" && x.session === o.session && x.words === o.words) : out.some((x) => x.by === o.by)) continue;
      out.push(o);
    }
  return out;
}

// A line the app composes: the literals are its own words, every value put
// in is Words (or a number), so a quoted title or text keeps its origin.
export function words(strings: TemplateStringsArray, ...parts: readonly (Words | number)[]): Words {
  let text = strings[0] ?? "";
  const from: (readonly Origin[])[] = [[APP]];
  parts.forEach((p, i) => {
    if (p instanceof Words) {
      text += p.text;
      from.push(p.from);
    } else text += String(p);
    text += strings[i + 1] ?? "";
  });
  return new Words(text, merged(from));
}

export function joinWords(list: readonly Words[], sep: string): Words {
  return new Words(list.map((w) => w.text).join(sep), merged([[APP], ...list.map((w) => w.from)]));
}

// The same origins, the text changed as the app shows it (cut, one line).
export const reworded = (w: Words, change: (text: string) => string): Words => new Words(change(w.text), w.from);

// The pieces that sessions which asked wrote.
export const askingOrigins = (list: readonly Origin[]): Wrote[] => list.filter((o): o is Wrote => o.by === "session" && o.asked);

// A part of an answer that another module composed from these words (the
// overview's conflicts, which name sessions): sent as it is, with their origins.
export class Quoted {
  constructor(
    readonly value: unknown,
    readonly parts: readonly Words[],
  ) {}
}
export const quoted = (value: unknown, parts: readonly Words[]): Quoted => new Quoted(value, parts);

// A value holding Words anywhere (a tool's answer): the plain value to send,
// and every origin it quotes.
export function unquote(value: unknown): { value: unknown; from: Origin[] } {
  const from: (readonly Origin[])[] = [];
  // A part met twice is converted once (and a loop ends).
  const done = new Map<object, unknown>();
  const walk = (v: unknown): unknown => {
    if (v instanceof Words) {
      from.push(v.from);
      return v.text;
    }
    if (v instanceof Quoted) {
      for (const p of v.parts) from.push(p.from);
      return walk(v.value);
    }
    if (!v || typeof v !== "object") return v;
    if (done.has(v)) return done.get(v);
    if (Array.isArray(v)) {
      const out: unknown[] = [];
      done.set(v, out);
      for (const x of v) out.push(walk(x));
      return out;
    }
    const out: Record<string, unknown> = {};
    done.set(v, out);
    for (const [k, x] of Object.entries(v as Record<string, unknown>)) out[k] = walk(x);
    return out;
  };
  const plain = walk(value);
  return { value: plain, from: merged(from) };
}

// How a title is kept on a session in workspace.json (`titleFrom`): the
// session that set it, by key and name, whether it asked then, and when. A
// title without it is the person's or the app's own.
export interface TitleFrom {
  session: string;
  name: string;
  asked: boolean;
  at: number;
}

export function titleWords(title: string, from: unknown): Words {
  const f = from && typeof from === "object" ? (from as Partial<TitleFrom>) : null;
  if (!f || typeof f.session !== "string" || !f.session) return appWords(title);
  return wrote(title, { by: "session", session: f.session, name: typeof f.name === "string" ? f.name : f.session, asked: f.asked === true, at: typeof f.at === "number" ? f.at : 0, words: title });
}

// A line another module composed from these pieces (a bus message's quoted
// header and text): the pieces' origins, the line as it is.
export const builtFrom = (text: string, parts: readonly Words[]): Words => new Words(text, merged([[APP], ...parts.map((p) => p.from)]));

// A session's title as it is quoted, with who set it.
export const titleOf = (s: { title: string; titleFrom?: unknown }): Words => titleWords(s.title, s.titleFrom);

// How a title made of these words is kept: the session that wrote it (one
// that asked, if any did); none for the person's or the app's own.
export function titleFromOf(w: Words): TitleFrom | undefined {
  const by = w.from.filter((o): o is Wrote => o.by === "session");
  const o = by.find((x) => x.asked) ?? by[0];
  return o ? { session: o.session, name: o.name, asked: o.asked, at: o.at } : undefined;
}
