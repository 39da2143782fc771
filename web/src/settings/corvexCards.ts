// What the companion's cards in Settings show: its version and pin, what it
// offers, its posture, the project's providers and policies, and the
// connect form's fixed settings. Pure: the cards only render these.
import { companionMissingIn } from "../ui/failures";

type Doc = Record<string, unknown>;
const obj = (v: unknown): Doc | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Doc) : null);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);

export type Tone = "ok" | "warn" | "error" | "quiet";
export interface Badge {
  text: string;
  tone: Tone;
}

export interface VersionsView {
  sentence: string;
  badges: Badge[];
  notes: string[];
}

// `installed`: the version the companion's own "--version" gave, which the
// update document may lack; a missing companion is said as that, not as an
// unknown version.
export function versionsView(answer: unknown, installed?: CompanionView): VersionsView {
  const a = obj(answer) ?? {};
  const current = text(a.current);
  const pinnedHere = text(a.pinned_here);
  const notes: string[] = [];
  const badges: Badge[] = [];
  if (pinnedHere) notes.push(`This computer is pinned to ${pinnedHere}${current && current !== pinnedHere ? `; ${current} runs now` : ""}.`);
  if (a.state !== "ok") {
    const why = text(a.why) ?? "Corvex gave no update document.";
    if (installed?.state === "missing" || (a.state === "unsupported" && companionMissingIn(why)))
      return { sentence: "Corvex is not installed on this computer, so there are no versions to show.", badges: [{ text: "not installed", tone: "warn" }], notes };
    const known = current ?? installed?.version ?? null;
    return {
      sentence: current ? `Corvex ${current} was seen at the last check.` : known ? `Corvex ${known} is installed.` : "The companion's version is not known.",
      badges: [{ text: a.state === "unsupported" ? "no update status" : "could not read", tone: a.state === "unsupported" ? "quiet" : "error" }],
      notes: [why, ...notes],
    };
  }
  const active = text(a.active);
  let sentence = current ? `Corvex ${current} is installed.` : "Corvex is installed; it did not say its version.";
  if (active && active !== current) sentence += ` ${active} is the one running.`;
  const pinned = text(a.pinned);
  if (pinned) notes.push(`Corvex keeps itself at ${pinned}.`);
  const kept = text(a.kept);
  if (kept) notes.push(`${kept} is kept to go back to.`);
  const receipt = text(a.receipt);
  if (receipt) notes.push(`Last update: ${receipt}.`);
  if (a.auto_update === true) badges.push({ text: a.notify_only === true ? "tells of updates" : "updates itself", tone: "ok" });
  else if (a.auto_update === false) badges.push({ text: "updates by hand", tone: "quiet" });
  if (pinned || pinnedHere) badges.push({ text: "pinned", tone: "warn" });
  return { sentence, badges, notes };
}

export interface PostureLine {
  name: string;
  badge: Badge;
  sentence: string;
}

// The two switches Corvex reports: secret scanning and telemetry.
export function postureView(answer: unknown): PostureLine[] {
  const a = obj(answer) ?? {};
  const line = (name: string, read: unknown, on: (doc: Doc) => boolean | null, what: string): PostureLine => {
    const r = obj(read) ?? {};
    if (r.state === "ok") {
      const v = on(obj(r.doc) ?? {});
      if (v === null) return { name, badge: { text: "unknown", tone: "quiet" }, sentence: `Corvex did not say whether ${what} is on.` };
      return { name, badge: { text: v ? "on" : "off", tone: v ? "ok" : "warn" }, sentence: `${what.charAt(0).toUpperCase()}${what.slice(1)} is ${v ? "on" : "off"}.` };
    }
    const why = text(r.why) ?? "Corvex gave no answer.";
    return r.state === "unsupported" ? { name, badge: { text: "not offered", tone: "quiet" }, sentence: why } : { name, badge: { text: "could not read", tone: "error" }, sentence: why };
  };
  const bool = (v: unknown) => (typeof v === "boolean" ? v : null);
  return [
    line("Secret scanning", a.security, (d) => bool(obj(d.secrets)?.scanning ?? d.scanning), "secret scanning"),
    line("Telemetry", a.telemetry, (d) => bool(d.enabled), "telemetry"),
  ];
}

export interface CapsView {
  sentence: string;
  offers: Badge[];
  knowledge: string;
  tools: string[];
}

const KNOWLEDGE_VERBS = ["remember", "edit", "relate", "remove"] as const;

export function capsView(answer: unknown): CapsView {
  const a = obj(answer) ?? {};
  if (a.service !== true) return { sentence: "Corvex cannot be reached on this computer: no service listens and its program is not found.", offers: [], knowledge: "", tools: [] };
  const version = text(a.version);
  const sentence =
    a.local_read === true
      ? `Corvex${version ? ` ${version}` : ""} answers through its local service.`
      : "Corvex's local service did not describe itself; the app reaches it through its command line.";
  const flag = (k: string, label: string): Badge => ({ text: label, tone: a[k] === true ? "ok" : "quiet" });
  const offers = [flag("policies", "policy list"), flag("policy_layers", "policy layers"), flag("providers", "provider list"), flag("provider_check", "provider checks")];
  const k = obj(a.knowledge) ?? {};
  const ways = KNOWLEDGE_VERBS.filter((v) => typeof k[v] === "string").map((v) => `${v} (${k[v] === "socket" ? "service" : "tool"})`);
  const knowledge = ways.length ? `Knowledge can be changed from the app: ${ways.join(", ")}.` : "Knowledge cannot be changed from the app.";
  const tools = Array.isArray(a.tools) ? a.tools.filter((t): t is string => typeof t === "string") : [];
  return { sentence, offers, knowledge, tools };
}

// Whether the companion enforces a session policy here.
export function enforcedView(answer: unknown): { sentence: string; badge: Badge } {
  const a = obj(answer) ?? {};
  if (a.available !== true) return { sentence: "Whether Corvex enforces a session policy is not available from the companion here.", badge: { text: "not available", tone: "quiet" } };
  const v = a.installed;
  if (v === true) return { sentence: "Corvex enforces a session policy on this computer.", badge: { text: "enforced", tone: "ok" } };
  if (v === false || v === null || v === undefined) return { sentence: "Corvex enforces no session policy on this computer.", badge: { text: "not installed", tone: "warn" } };
  const o = obj(v);
  const named = text(v) ?? (o ? text(o.name) ?? text(o.id) : null);
  return { sentence: named ? `Corvex enforces the session policy ${named} on this computer.` : "Corvex enforces a session policy on this computer.", badge: { text: "enforced", tone: "ok" } };
}

export interface Listed {
  id: string;
  title: string;
  detail: string;
  badge: Badge | null;
}

function entries(doc: Doc, keys: string[]): unknown[] {
  for (const k of keys) if (Array.isArray(doc[k])) return doc[k] as unknown[];
  return [];
}

function state(o: Doc): Badge | null {
  if (typeof o.connected === "boolean") return { text: o.connected ? "connected" : "not connected", tone: o.connected ? "ok" : "warn" };
  if (typeof o.configured === "boolean") return { text: o.configured ? "set up" : "not set up", tone: o.configured ? "ok" : "quiet" };
  if (typeof o.enabled === "boolean") return { text: o.enabled ? "on" : "off", tone: o.enabled ? "ok" : "quiet" };
  const s = text(o.status) ?? text(o.state) ?? text(o.action);
  return s ? { text: s.replace(/_/g, " "), tone: "quiet" } : null;
}

function listed(raw: unknown): Listed | null {
  if (typeof raw === "string") return raw.trim() ? { id: raw.trim(), title: raw.trim(), detail: "", badge: null } : null;
  const o = obj(raw);
  if (!o) return null;
  const id = text(o.id) ?? text(o.name) ?? text(o.provider);
  if (!id) return null;
  const title = text(o.name) ?? text(o.title) ?? id;
  const detail = text(o.description) ?? text(o.detail) ?? text(o.message) ?? text(o.match) ?? text(o.kind) ?? "";
  return { id, title, detail, badge: state(o) };
}

export type ListView = { why: string } | { items: Listed[] };

// An offered list of the project: its entries, or the sentence why not.
function offeredList(answer: unknown, keys: string[]): ListView {
  const a = obj(answer) ?? {};
  if (a.available !== true) return { why: text(a.why) ?? "Corvex did not answer." };
  const items = entries(obj(a.doc) ?? {}, keys).map(listed).filter((x): x is Listed => x !== null);
  return { items };
}

export const providersView = (answer: unknown): ListView => offeredList(answer, ["providers", "items", "list"]);
export const policiesView = (answer: unknown): ListView => offeredList(answer, ["policies", "items", "list"]);

export interface Setting {
  name: string;
  label: string;
  secret: boolean;
  optional: boolean;
}

// The data sources the app connects, each with its fixed settings; the
// secret ones go to the companion on its standard input, never its command line.
export const CONNECTABLE: Record<string, { title: string; settings: Setting[] }> = {
  github: {
    title: "GitHub",
    settings: [
      { name: "GITHUB_TOKEN", label: "Token", secret: true, optional: false },
      { name: "GITHUB_API_URL", label: "API address (optional)", secret: false, optional: true },
    ],
  },
  gitlab: {
    title: "GitLab",
    settings: [
      { name: "GITLAB_TOKEN", label: "Token", secret: true, optional: false },
      { name: "GITLAB_HOST", label: "Host (optional)", secret: false, optional: true },
    ],
  },
  jira: {
    title: "Jira",
    settings: [
      { name: "JIRA_URL", label: "Address", secret: false, optional: false },
      { name: "JIRA_EMAIL", label: "Email", secret: false, optional: false },
      { name: "JIRA_TOKEN", label: "Token", secret: true, optional: false },
      { name: "JIRA_PROJECT", label: "Project (optional)", secret: false, optional: true },
    ],
  },
  postgres: { title: "PostgreSQL", settings: [{ name: "DATABASE_URL", label: "Database address", secret: true, optional: false }] },
};

// The pairs to send: every filled setting, and each optional one left empty
// so the companion clears what it kept. Required ones left empty are not sent.
export function connectPairs(id: string, values: Record<string, string>): [string, string][] {
  const provider = CONNECTABLE[id];
  if (!provider) return [];
  const out: [string, string][] = [];
  for (const s of provider.settings) {
    const v = (values[s.name] ?? "").trim();
    if (v || s.optional) out.push([s.name, v]);
  }
  return out.some(([, v]) => v) ? out : [];
}

// A provider check document as a sentence.
export function checkSentence(doc: unknown): { connected: boolean; sentence: string } {
  const d = obj(doc) ?? {};
  const connected = d.connected === true;
  const said = text(d.message) ?? text(d.detail) ?? text(obj(d.error)?.message) ?? text(d.error) ?? text(d.why);
  return { connected, sentence: `${connected ? "Connected" : "Not connected"}${said ? `: ${said}` : "."}` };
}

export function connectSentence(answer: unknown): { connected: boolean; sentence: string } {
  const a = obj(answer) ?? {};
  const check = checkSentence(a.check);
  if (a.stored === true) return { connected: true, sentence: `Saved. ${check.sentence}` };
  return { connected: false, sentence: `Nothing was saved. ${check.sentence}` };
}

// The companion's service and the model proxy, as two lines.
export function servicesView(answer: unknown): PostureLine[] {
  const a = obj(answer) ?? {};
  const s = obj(a.service) ?? {};
  const p = obj(a.proxy) ?? {};
  const version = text(s.version);
  const service: PostureLine =
    s.listening === true
      ? { name: "Service", badge: { text: "running", tone: "ok" }, sentence: `Corvex's service${version ? ` ${version}` : ""} is listening${s.local_read === true ? " and describes what it offers" : ""}.` }
      : s.stopped_by_you === true
        ? { name: "Service", badge: { text: "stopped by you", tone: "warn" }, sentence: "You stopped Corvex's service; the app does not start it on its own." }
        : { name: "Service", badge: { text: "not running", tone: "quiet" }, sentence: "Corvex's service is not listening." };
  const port = typeof p.port === "number" ? p.port : null;
  const proxy: PostureLine =
    p.up === true
      ? { name: "Proxy", badge: { text: "running", tone: "ok" }, sentence: port !== null ? `The model proxy runs on port ${port}.` : "The model proxy runs." }
      : { name: "Proxy", badge: { text: "not running", tone: "quiet" }, sentence: "No model proxy is running." };
  return [service, proxy];
}

export interface SavingsView {
  sentence: string;
  days: { date: string; input: string; saved: string; commands: string; usd: string }[];
  signed: string;
}

const count = (n: unknown) => (typeof n === "number" ? n.toLocaleString("en-US") : "0");
const usd = (n: unknown) => (typeof n === "number" ? `$${n.toFixed(2)}` : "—");

// A month's savings: its totals in words, a row per day, and whether Corvex signed it.
export function savingsView(answer: unknown): SavingsView {
  const a = obj(answer) ?? {};
  const month = text(a.month) ?? "this month";
  if (a.ok !== true) return { sentence: text(a.error) ?? `No savings report for ${month}.`, days: [], signed: "" };
  const rows = Array.isArray(a.days) ? a.days.map(obj).filter((d): d is Doc => d !== null) : [];
  const days = rows.map((d) => ({ date: text(d.date) ?? "", input: count(d.input), saved: count(d.saved), commands: count(d.commands), usd: usd(d.usd) }));
  const money = typeof a.usd === "number" ? `, worth ${usd(a.usd)}` : "";
  const sentence = rows.length
    ? `In ${month} Corvex saved ${count(a.saved)} of ${count(a.input)} input tokens over ${count(a.commands)} commands${money}.`
    : `Corvex reported no savings for ${month}.`;
  const v = obj(a.verified);
  const signed = !obj(a.signature) ? "Corvex did not sign this report." : v?.valid === true ? "Signed by Corvex; the signature checks out." : `Signed by Corvex, but the signature does not check out${text(v?.reason) ? `: ${text(v?.reason)}` : ""}.`;
  return { sentence, days, signed };
}

// What to say about an offered answer of the policy layers or their history
// besides its rules: the sentence when it is not available.
export function offeredWhy(answer: unknown): string | null {
  const a = obj(answer);
  if (!a || a.available === true) return null;
  return text(a.why) ?? "Corvex did not answer.";
}

// The history of the policy layers, newest as the companion lists them.
export function historyRows(answer: unknown): { when: string; text: string }[] {
  const a = obj(answer) ?? {};
  if (a.available !== true) return [];
  const doc = obj(a.doc) ?? {};
  return entries(doc, ["entries", "changes", "history", "items"])
    .map(obj)
    .filter((e): e is Doc => e !== null)
    .map((e) => {
      const rule = obj(e.rule);
      const what = [text(e.op) ?? text(e.action) ?? text(e.change), text(e.level), text(e.name) ?? text(rule?.name) ?? text(e.id)].filter(Boolean).join(" ");
      const by = text(e.by) ?? text(e.actor);
      return { when: text(e.at) ?? text(e.when) ?? text(e.created_at) ?? "", text: `${what || "A change"}${by ? ` by ${by}` : ""}${text(e.reason) ? `: ${text(e.reason)}` : ""}` };
    });
}

export interface CompanionView {
  state: "ok" | "old" | "missing" | "unknown";
  // The version alone ("3.12.17", "0.0.0-fake"), taken from the line it printed.
  version: string | null;
  sentence: string;
  badge: Badge;
  notes: string[];
  // The system's words when there was no version line, shown below, quieter.
  detail: string | null;
}

// The version in a "--version" line ("cor-vex 3.12.17 (abc)" gives
// "3.12.17"): its first word that starts with digits and a dot.
function versionIn(line: string | null): string | null {
  if (!line) return null;
  for (const word of line.split(/[\s()]+/)) {
    const w = word.replace(/^v+/i, "");
    if (/^\d+\.\d/.test(w)) return w;
  }
  return line;
}

// The companion card: whether Corvex is installed and new enough, in words.
// `need` is the oldest version the app works with; `pin` the one whose hooks
// the app brings and sets sessions up for.
export function companionView(answer: unknown): CompanionView {
  const a = obj(answer) ?? {};
  const version = versionIn(text(a.version));
  const need = text(a.need);
  const pin = text(a.pin);
  const path = text(a.path);
  const reason = text(a.reason);
  const where = path ? ` at ${path}` : "";
  const needs = need ? `This app works with Corvex ${need} or newer` : "This app works with a recent Corvex";
  const pins = pin ? `; it sets sessions up for ${pin}, the version whose hooks it brings.` : ".";
  switch (a.state) {
    case "ok":
      return {
        state: "ok",
        version,
        sentence: version ? `Corvex ${version} is installed${where}.` : `Corvex is installed${where}.`,
        badge: { text: "installed", tone: "ok" },
        notes: [`${needs}${pins}`],
        detail: null,
      };
    case "old":
      return {
        state: "old",
        version,
        sentence: `Corvex ${version ? `${version} ` : ""}is installed${where}, but it is older than ${need ? `${need}, the oldest` : "the oldest version"} this app works with.`,
        badge: { text: "too old", tone: "warn" },
        notes: [`${needs}${pins}`, `Update Corvex${pin ? ` to ${pin}` : ""}, then press Ask it again.`],
        detail: null,
      };
    case "missing":
      return {
        state: "missing",
        version: null,
        sentence: "Corvex is not installed on this computer.",
        badge: { text: "not installed", tone: "warn" },
        notes: [`${needs}${pins}`, "Once it is installed, press Ask it again."],
        detail: reason,
      };
    default:
      return {
        state: "unknown",
        version,
        sentence: version ? `Corvex ${version} was found${where}, but whether it works with this app is not known.` : `Whether Corvex works on this computer is not known: it did not say its version.`,
        badge: { text: "not known", tone: "quiet" },
        notes: [`${needs}${pins}`],
        detail: reason,
      };
  }
}
