// The page's own sentence for a native failure text. The native texts are
// kept as they are (they name the program, the path, the system's reason);
// where one of them would leave a person guessing, the page says first what
// happened in its own words and shows the native text as the detail below.

export interface Said {
  sentence: string;
  detail?: string;
}

// Where the failure is shown: a few pages say it in their own terms.
export type Place = "search" | "bus" | "orchestrator" | "general";

export interface Known {
  // What the app last found out about the companion on this computer.
  companion?: "present" | "missing" | "unknown";
}

export const NO_COMPANION = "Corvex is not installed on this computer.";
export const SEARCH_NO_COMPANION = "Search needs Corvex, which is not installed on this computer.";
export const BUS_EMPTY = "No agent has joined the bus on this computer yet.";
export const NO_CLAUDE = "Claude Code is not installed here.";

// The shell's and the system's ways of saying that `cor-vex` is not there:
// "…: cor-vex: command not found", "zsh:1: command not found: cor-vex",
// "sh: 1: cor-vex: not found", "cor-vex not
// found on the login PATH", "cor-vex was not found (login PATH)", an exec
// failure naming it. The name counts only as a program's name, never as part
// of a path or a file name: the companion's data folder ("…/share/cor-vex/…")
// and a project at ~/cor-vex fail with their own reasons.
const PROGRAM = (name: string) => `(?<![\\w./~-])${name}(?![\\w./-])`;
const MISSING_WORDS = "(?:command not found|was not found|not found|no such file or directory)";
const missing = (name: string) =>
  new RegExp(`${PROGRAM(name)}:?[^\\n/]*?\\b${MISSING_WORDS}|\\bcommand not found: ${PROGRAM(name)}`, "i");
const COMPANION_MISSING = missing("cor-vex");
const CLAUDE_MISSING = missing("claude");
// The native side's own sentence for a missing companion.
const COMPANION_NOT_INSTALLED = /^Corvex is not installed on this computer\b/;
// The bus snapshot's refused form is the registry file's path and the
// system's reason; the registry is written by the first agent that joins, so
// its absence (and only its absence) means no agent has joined yet.
const BUS_REGISTRY_MISSING = /(^|\/)registry\.json: No such file or directory( \(os error 2\))?$/i;
// A companion feature the installed companion lacks; said the same way when
// there is no companion at all, which is then the thing to say first.
const NEEDS_UPDATE = /comes with a Corvex update|a newer Corvex can\b|\bUpdate Corvex to see\b/i;

// The bus read failed only because no agent has joined yet: a state, not a fault.
export function busNotStartedIn(text: string): boolean {
  return BUS_REGISTRY_MISSING.test(text.trim());
}

export function companionMissingIn(text: string): boolean {
  const raw = text.trim();
  return COMPANION_NOT_INSTALLED.test(raw) || COMPANION_MISSING.test(raw);
}

export function failureSaid(text: string, place: Place = "general", known: Known = {}): Said {
  const raw = text.trim();
  const noCompanion = place === "search" ? SEARCH_NO_COMPANION : NO_COMPANION;
  // The registry's path is tested first: it is a path, not a program.
  if (place === "bus" && BUS_REGISTRY_MISSING.test(raw)) return { sentence: BUS_EMPTY, detail: raw };
  if (COMPANION_NOT_INSTALLED.test(raw)) return { sentence: noCompanion };
  if (COMPANION_MISSING.test(raw)) return { sentence: noCompanion, detail: raw };
  if (CLAUDE_MISSING.test(raw)) return { sentence: NO_CLAUDE, detail: raw };
  if (known.companion === "missing" && NEEDS_UPDATE.test(raw)) return { sentence: noCompanion, detail: raw };
  return { sentence: raw };
}

// A member that names a moment, with a number of seconds or milliseconds
// since 1970 (also written as digits) or an ISO time, as a date a person
// reads; anything else as it is.
const MOMENT_KEY = /(^|_)(at|time|since|until|date|when|ts|expires|resets|started|ended|updated|created)$/i;

export function momentText(key: string, value: unknown, locale?: string): string | null {
  if (!MOMENT_KEY.test(key)) return null;
  if (typeof value === "string" && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(value)) {
    const t = Date.parse(value);
    return Number.isNaN(t) ? null : new Date(t).toLocaleString(locale);
  }
  if (typeof value === "string" && /^(\d{10}|\d{13})$/.test(value)) value = Number(value);
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  // Seconds from 2001 to 2286, or milliseconds in the same span.
  const ms = value >= 1e9 && value < 1e10 ? value * 1000 : value >= 1e12 && value < 1e13 ? value : null;
  if (ms === null) return null;
  return new Date(ms).toLocaleString(locale);
}
