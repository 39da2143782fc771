// Decision drafts as the draft writer takes them: an id "dec-" followed by
// lowercase words joined by single hyphens (at most 80 bytes), and a text
// that carries the TOML line id = "<id>". The writer never replaces a file,
// so an edited draft is saved under a new id.

const DRAFT_ID = /^dec-[a-z0-9]+(?:-[a-z0-9]+)*$/;
const ID_LINE = /^[ \t]*id[ \t]*=[ \t]*(?:"[^"\n]*"|'[^'\n]*')[ \t]*\r?$/m;
const MAX_ID = 80;

export function draftIdOk(id: string): boolean {
  return id.length >= 5 && id.length <= MAX_ID && DRAFT_ID.test(id);
}

// The id of a draft file: its name without ".toml".
export function draftIdOf(fileName: string): string {
  return fileName.endsWith(".toml") ? fileName.slice(0, -".toml".length) : fileName;
}

// What the person typed as a new id, with the "dec-" the writer requires.
export function typedDraftId(typed: string): string {
  const t = typed.trim();
  return t.startsWith("dec-") ? t : `dec-${t}`;
}

export function newDraftText(id: string): string {
  return `id = "${id}"\ntitle = ""\nstatement = ""\n`;
}

// The text with its id line naming `id`: the first id line is replaced, or
// one is put first when the text has none.
export function withIdLine(text: string, id: string): string {
  const line = `id = "${id}"`;
  const m = ID_LINE.exec(text);
  if (!m) return `${line}\n${text}`;
  const cr = m[0].endsWith("\r") ? "\r" : "";
  return text.slice(0, m.index) + line + cr + text.slice(m.index + m[0].length);
}

// The first free id after `id` for an edit: dec-x-2, dec-x-3, ... (a
// trailing number of the id itself counts up), cut to the id's limit.
export function nextDraftId(id: string, taken: ReadonlySet<string>): string {
  const m = /^(.*?)-(\d+)$/.exec(id);
  const base = m && m[1]!.length > 4 ? m[1]! : id;
  for (let k = m && m[1]!.length > 4 ? Number(m[2]) + 1 : 2; ; k++) {
    const tail = `-${k}`;
    const candidate = base.slice(0, MAX_ID - tail.length).replace(/-+$/, "") + tail;
    if (!taken.has(candidate)) return candidate;
  }
}
