// The guided host setup as a plain state machine: every step the person sees,
// what it is doing, and how it ended. The view runs the commands and feeds
// their outcomes back as events; this file decides what comes next, so the
// order of the steps and what a failure leads to are tested without a page.

import type { ConnectAnswer, Done, GitCheck, HostKeyRow, HostRegistry, PubKey } from "../bridge/commands/hostSetup";
import type { RemoteSetupEvent } from "../bridge/events";

export type { ConnectAnswer, Done, GitCheck, HostKeyRow, HostRegistry, PubKey, Resolved, Diagnosis, HostRow } from "../bridge/commands/hostSetup";

export type StepId = "target" | "hostkey" | "key" | "connect" | "alias" | "facts" | "folders" | "git" | "install" | "save";

export const STEPS: { id: StepId; title: string }[] = [
  { id: "target", title: "The computer" },
  { id: "hostkey", title: "Its host key" },
  { id: "key", title: "This computer's key" },
  { id: "connect", title: "The connection test" },
  { id: "alias", title: "The ssh alias" },
  { id: "facts", title: "What the host has" },
  { id: "folders", title: "Working folders" },
  { id: "git", title: "Git access from the host" },
  { id: "install", title: "Programs on the host" },
  { id: "save", title: "Added to Remote computers" },
];

export type StepState = "waiting" | "running" | "asking" | "done" | "skipped" | "failed";

export interface StepView {
  state: StepState;
  // One sentence of how the step went (the native side's, when it gave one).
  say: string;
  // ssh's or git's own words behind a failure.
  detail: string;
}

export interface GitKey {
  path: string;
  pub: string;
  fingerprint: string;
  // The host's ssh configuration must name this key for the git servers.
  needsConfig: boolean;
  made: boolean;
}

// The host's git key from its step's marks; none when the step gave no usable key.
export function gitKeyOf(d: Done): GitKey | null {
  const pub = (d.marks.pub ?? "").trim();
  const path = (d.marks.path ?? "").trim();
  if (!d.ok || !pub || !path) return null;
  return { path, pub, fingerprint: (d.marks.fp ?? "").trim(), needsConfig: d.marks.needs_config === "yes", made: d.marks.made === "yes" };
}

export interface Progress {
  title: string;
  done: number;
  total: number;
  lines: string[];
  firm: boolean;
}

export interface SetupState {
  target: string;
  at: StepId;
  steps: Record<StepId, StepView>;
  hostKeys: HostKeyRow[];
  key: PubKey | null;
  connect: ConnectAnswer | null;
  alias: string;
  aliasLines: string;
  facts: Record<string, unknown> | null;
  gitChecks: GitCheck[];
  // The key git uses on the host, once the person asked for it.
  gitKey: GitKey | null;
  installs: Record<string, Done | { refused: string }>;
  // The streamed job now running (host installs and clones), by its id.
  job: string | null;
  progress: Progress | null;
  cancelled: boolean;
  finished: boolean;
}

export type SetupEvent =
  | { type: "begin"; target: string }
  | { type: "refused"; step: StepId; sentence: string }
  | { type: "scanned"; keys: HostKeyRow[] }
  | { type: "trusted"; fingerprint: string }
  | { type: "keyed"; key: PubKey }
  | { type: "connected"; answer: ConnectAnswer }
  | { type: "aliasPreview"; alias: string; lines: string }
  | { type: "aliased"; alias: string }
  | { type: "factsRead"; facts: Record<string, unknown> }
  | { type: "foldersMade" }
  | { type: "gitChecked"; checks: GitCheck[] }
  | { type: "gitKeyed"; outcome: Done | { refused: string } }
  | { type: "skip"; step: StepId }
  | { type: "jobStarted"; job: string; step: StepId; title: string }
  | { type: "jobEvent"; ev: JobEv }
  | { type: "installed"; what: string; outcome: Done | { refused: string } }
  | { type: "installsEnded" }
  | { type: "saved" }
  | { type: "cancel" };

// One "remote-setup" event.
export type JobEv = RemoteSetupEvent;

const LINES_KEPT = 200;

function fresh(): Record<StepId, StepView> {
  const steps = {} as Record<StepId, StepView>;
  for (const s of STEPS) steps[s.id] = { state: "waiting", say: "", detail: "" };
  return steps;
}

export function initialSetup(): SetupState {
  return {
    target: "",
    at: "target",
    steps: { ...fresh(), target: { state: "asking", say: "", detail: "" } },
    hostKeys: [],
    key: null,
    connect: null,
    alias: "",
    aliasLines: "",
    facts: null,
    gitChecks: [],
    gitKey: null,
    installs: {},
    job: null,
    progress: null,
    cancelled: false,
    finished: false,
  };
}

function mark(s: SetupState, id: StepId, view: Partial<StepView>): SetupState {
  return { ...s, steps: { ...s.steps, [id]: { ...s.steps[id], ...view } } };
}

function go(s: SetupState, id: StepId, state: StepState = "running"): SetupState {
  return mark({ ...s, at: id }, id, { state, say: "", detail: "" });
}

// The alias a new block gets: the host's first label, made of what ssh accepts.
export function aliasFor(host: string): string {
  const first = host.split(".")[0] ?? host;
  const clean = first.replace(/[^A-Za-z0-9_-]/g, "-").replace(/^-+/, "");
  return clean || "host";
}

// What a connection diagnosis leads to: the step to go back to, or none.
export function afterDiagnosis(kind: string): StepId | null {
  switch (kind) {
    case "ok":
      return null;
    case "hostkey_unknown":
      return "hostkey";
    case "no_key":
    case "key_refused":
      return "key";
    default:
      return "connect";
  }
}

export function setupReduce(s: SetupState, e: SetupEvent): SetupState {
  if (s.finished && e.type !== "begin") return s;
  switch (e.type) {
    case "begin": {
      const next = mark({ ...initialSetup(), target: e.target.trim() }, "target", { state: "done", say: e.target.trim() });
      return go(next, "hostkey");
    }
    case "refused": {
      // A refusal stops at its step; the person reads why and tries again.
      return mark({ ...s, at: e.step, job: null }, e.step, { state: "failed", say: e.sentence });
    }
    case "scanned":
      if (e.keys.length === 0) {
        return mark({ ...s, hostKeys: [] }, "hostkey", { state: "failed", say: "The host showed no host key." });
      }
      return mark({ ...s, hostKeys: e.keys }, "hostkey", { state: "asking", say: "Compare a fingerprint with what the host's owner sees, then trust that key." });
    case "trusted":
      return go(mark(s, "hostkey", { state: "done", say: `Trusted ${e.fingerprint}.` }), "key");
    case "keyed":
      return go(
        mark({ ...s, key: e.key }, "key", {
          state: "done",
          say: e.key.made ? `Made ${e.key.path} (${e.key.fingerprint}).` : `Uses ${e.key.path} (${e.key.fingerprint}).`,
        }),
        "connect",
      );
    case "connected": {
      const d = e.answer.diagnosis;
      const back = afterDiagnosis(d.kind);
      const withAnswer = { ...s, connect: e.answer };
      if (back === null) {
        const done = mark(withAnswer, "connect", { state: "done", say: `${d.say} (${e.answer.ms} ms)` });
        if (e.answer.resolved.in_config && e.answer.target?.user == null) {
          const alias = e.answer.target?.dest ?? s.target;
          return go(mark({ ...done, alias }, "alias", { state: "skipped", say: `${alias} is already in ~/.ssh/config.` }), "facts");
        }
        return go(done, "alias", "asking");
      }
      const failed = mark(withAnswer, "connect", { state: "failed", say: d.say, detail: d.detail });
      if (back === "hostkey") return go(failed, "hostkey");
      if (back === "key") return { ...failed, at: "key", steps: { ...failed.steps, key: { ...failed.steps.key, state: "asking" } } };
      return { ...failed, at: "connect" };
    }
    case "aliasPreview":
      return mark({ ...s, alias: e.alias, aliasLines: e.lines }, "alias", { state: "asking" });
    case "aliased":
      return go(mark({ ...s, alias: e.alias }, "alias", { state: "done", say: `Wrote the alias ${e.alias} to ~/.ssh/config.` }), "facts");
    case "factsRead":
      return go(mark({ ...s, facts: e.facts }, "facts", { state: "done", say: factsLine(e.facts) }), "folders");
    case "foldersMade":
      return go(mark(s, "folders", { state: "done", say: "The working folders are there." }), "git", "asking");
    case "gitChecked": {
      const bad = e.checks.filter((c) => c.state !== "ok");
      const say = bad.length === 0 ? "Every repository is reachable from the host." : bad.map((c) => c.say).join(" ");
      const next = mark({ ...s, gitChecks: e.checks }, "git", { state: bad.length === 0 ? "done" : "asking", say });
      return bad.length === 0 ? go(next, "install", "asking") : next;
    }
    case "gitKeyed": {
      const o = e.outcome;
      const cleared = { ...s, job: null, progress: null };
      if ("refused" in o) return mark(cleared, "git", { state: "failed", say: o.refused });
      const k = gitKeyOf(o);
      if (!k)
        return mark(cleared, "git", {
          state: "failed",
          say: o.ok ? "The host gave no usable git key (ssh-keygen may have failed there)." : o.say,
          detail: o.detail,
        });
      const where = k.path.replace(/^.*\/\.ssh\//, "~/.ssh/");
      const say = k.needsConfig
        ? `The host's usual key has a passphrase, so it ${k.made ? "made" : "has"} its own git key ${where}; its ~/.ssh/config must name it for these servers. Then register the key with the git server.`
        : `The host's git key is ${where}${k.made ? " (made just now)" : ""}. Register it with the git server, then test again.`;
      return mark({ ...cleared, gitKey: k }, "git", { state: "asking", say, detail: "" });
    }
    case "skip": {
      const skipped = mark(s, e.step, { state: "skipped", say: "Skipped." });
      const order = STEPS.map((x) => x.id);
      const i = order.indexOf(e.step);
      const after = order[i + 1];
      if (!after) return skipped;
      return go(skipped, after, after === "save" ? "running" : "asking");
    }
    case "jobStarted":
      return mark({ ...s, job: e.job, progress: { title: e.title, done: 0, total: 0, lines: [], firm: false } }, e.step, {
        state: "running",
      });
    case "jobEvent": {
      const ev = e.ev;
      if (!s.job || ev.job !== s.job || !s.progress) return s;
      const p = s.progress;
      switch (ev.kind) {
        case "line":
          return { ...s, progress: { ...p, lines: [...p.lines, ev.text].slice(-LINES_KEPT) } };
        case "step":
          return { ...s, progress: { ...p, title: ev.text, lines: [...p.lines, ev.text].slice(-LINES_KEPT) } };
        case "progress":
          return {
            ...s,
            progress: { ...p, done: ev.done, total: ev.total, lines: ev.text ? [...p.lines, ev.text].slice(-LINES_KEPT) : p.lines },
          };
        case "firm":
          return { ...s, progress: { ...p, firm: true } };
        case "end":
          return { ...s, job: null };
      }
      return s;
    }
    case "installed": {
      const o = e.outcome;
      const installs = { ...s.installs, [e.what]: o };
      // A refused step never ran: no log of its own to keep on screen.
      if ("refused" in o) return { ...s, installs, job: null, progress: null };
      return { ...s, installs, job: null };
    }
    case "installsEnded": {
      const outcomes = Object.values(s.installs);
      const refused = outcomes.filter((o) => "refused" in o || !o.ok).length;
      const say = refused === 0 ? "Installed." : `${refused} of ${outcomes.length} not installed; see each below.`;
      return go(mark({ ...s, job: null }, "install", { state: outcomes.length === 0 ? "skipped" : refused ? "failed" : "done", say }), "save");
    }
    case "saved":
      return { ...mark(s, "save", { state: "done", say: `${s.alias} is one of your remote computers.` }), finished: true };
    case "cancel": {
      const st = s.steps[s.at];
      return {
        ...mark(s, s.at, { state: st.state === "done" ? "done" : "failed", say: st.state === "done" ? st.say : "Stopped." }),
        cancelled: true,
        job: null,
        finished: true,
      };
    }
  }
}

function factsLine(f: Record<string, unknown>): string {
  const parts: string[] = [];
  if (typeof f.hostname === "string" && f.hostname) parts.push(f.hostname);
  if (typeof f.user === "string" && f.user) parts.push(`as ${f.user}`);
  if (typeof f.kernel === "string" && f.kernel) parts.push(f.kernel);
  if (typeof f.disk_free === "number") parts.push(`${Math.round(f.disk_free / 1e9)} GB free`);
  if (f.node == null) parts.push("no Node");
  else parts.push(`Node ${String(f.node)}`);
  return parts.join(" · ");
}

// The installs a person can ask for; each is refused when this build has no pin for it.
export const INSTALLS = [
  { what: "corvex", title: "Corvex" },
  { what: "node", title: "Node" },
  { what: "claude", title: "Claude Code" },
] as const;

// The registry's name for this computer as the default place.
export const THIS_COMPUTER = "local";

// The new registry with a host added (or its label renewed). The default
// stays as it was: where new sessions go is the person's choice.

export function withHost(reg: HostRegistry, alias: string, label: string): HostRegistry {
  const hosts = reg.hosts.some((h) => h.alias === alias)
    ? reg.hosts.map((h) => (h.alias === alias ? { ...h, label } : h))
    : [...reg.hosts, { alias, label }];
  return { ...reg, hosts };
}

export function withoutHost(reg: HostRegistry, alias: string): HostRegistry {
  const hosts = reg.hosts.filter((h) => h.alias !== alias);
  return { ...reg, hosts, default: reg.default === alias ? THIS_COMPUTER : reg.default };
}
