// What a call acts on, as the parts a card and the needs-you list draw each
// in its own field: the name someone gave it, its folder and its host. One
// string would let a name spell a folder and a host of its own ("Scratch —
// /w/scratch on this computer", then spaces, then the real ones).

export interface TargetParts {
  title?: string;
  folder: string;
  // Undefined: this computer.
  host?: string;
}

export const HERE = "this computer";

// The runs of a name that read as the parts beside it: the separator the
// target line uses (or its en-dash twin), "on this computer", a path, and a
// run of spaces that could push what follows out of sight. [start, end) in UTF-16
// units, in order, never overlapping.
const SUSPECT = /\s[—–]\s|\bon\s+this\s+computer\b|(?<![\p{L}\p{N}_])(?:~|\.{1,2})?\/[^\s/]+(?:\/\S*)?|\s{3,}/giu;

export function titleSuspects(title: string): [number, number][] {
  const out: [number, number][] = [];
  for (const m of title.matchAll(SUSPECT)) out.push([m.index!, m.index! + m[0].length]);
  return out;
}

// The name cut into its plain and its marked runs, in order.
export function titlePieces(title: string): { text: string; suspect?: true }[] {
  const out: { text: string; suspect?: true }[] = [];
  let at = 0;
  for (const [a, b] of titleSuspects(title)) {
    if (a > at) out.push({ text: title.slice(at, a) });
    out.push({ text: title.slice(a, b), suspect: true });
    at = b;
  }
  if (at < title.length) out.push({ text: title.slice(at) });
  return out;
}

export const partsSuspect = (p: TargetParts): boolean => !!p.title && titleSuspects(p.title).length > 0;

export const SUSPECT_WARNING = "Its name holds text that reads like a folder or a host; the folder and host it acts on are the ones drawn beside it.";

// The parts as one line, for sentences and logs.
export const partsWords = (p: TargetParts): string => `${p.title ? `${p.title} — ` : ""}${p.folder} on ${p.host ?? HERE}`;
