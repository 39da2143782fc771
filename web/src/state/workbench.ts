// The main area's tabs. A view registers the kinds of tab it shows (a
// terminal, a chat, a review, a file, a settings-like page); anything can open
// a tab of a known kind by its key, and opening an open tab shows it again.
// Views never import each other: they open each other's tabs through here.
import type { Component } from "solid-js";
import { createStore, produce } from "solid-js/store";

// What each kind of tab carries for its view to show it (workspace.json
// keeps it with the tab); kinds whose session or key says all carry nothing.
export interface TabData {
  file: { cwd: string; path: string; host?: string; line?: number };
  files: { cwd: string; host?: string };
  git: { cwd: string; host?: string };
  prs: { cwd: string; host?: string };
  knowledge: { cwd: string; host?: string; pane?: string };
  reviews: { cwd: string; host?: string };
  review: { sessionId: string; cwd?: string; host?: string; turn?: number; path?: string };
  checkpoints: { sessionId: string; host?: string };
  help: { page: string };
  "corvex-session": { session: string };
  terminal: never;
  chat: never;
  orchestrator: never;
  team: never;
  "team-bus": never;
  "team-tasks": never;
  "team-runs": never;
  landing: never;
  usage: never;
}

export type TabKind = keyof TabData;

// A kept tab of a kind this page does not know (a later build's) stays in
// the layout with its data as it was kept; nothing shows it. A kind named
// in the code but not listed above carries what it is given.
type OtherKind = string & { readonly otherKind: true };

// A kind only known as some string carries no data: a kept tab's data is
// read through keptTab first.
type DataOf<K extends string> = K extends TabKind ? TabData[K] : string extends K ? never : Record<string, unknown>;

export interface TabOf<K extends string> {
  key: string; // unique: "terminal:<sessionId>", "file:<root>:<path>"
  kind: K;
  title: string;
  sessionId?: string;
  data?: DataOf<K>;
  pane?: number; // 0 or 1: which side of a split it is in
}

export type Tab = { [K in TabKind]: TabOf<K> }[TabKind] | TabOf<OtherKind>;

export interface TabProps<K extends string = TabKind | OtherKind> {
  tab: TabOf<K>;
}

const kinds = new Map<string, Component<TabProps>>();

interface Workbench {
  tabs: Tab[];
  active: [string | null, string | null]; // the shown tab of each pane
  focusedPane: number;
  split: boolean;
}

const [workbench, setWorkbench] = createStore<Workbench>({ tabs: [], active: [null, null], focusedPane: 0, split: false });

export { workbench };

export function registerTabKind<K extends string>(kind: K, component: Component<TabProps<K>>): void {
  // The frame shows each tab with its own kind's component only.
  kinds.set(kind, component as unknown as Component<TabProps>);
}

export function tabComponent(kind: string): Component<TabProps> | undefined {
  return kinds.get(kind);
}

export function tabIs<K extends TabKind>(tab: Tab | undefined, kind: K): tab is Tab & TabOf<K> {
  return tab?.kind === kind;
}

type Fields = Record<string, "string" | "number">;
// Each kind's fields, those it cannot do without first; a kept tab's data is
// read through them, so a view never meets a field of another type.
const FIELDS: { [K in TabKind]: [required: Fields, optional: Fields] | null } = {
  file: [{ cwd: "string", path: "string" }, { host: "string", line: "number" }],
  files: [{ cwd: "string" }, { host: "string" }],
  git: [{ cwd: "string" }, { host: "string" }],
  prs: [{ cwd: "string" }, { host: "string" }],
  knowledge: [{ cwd: "string" }, { host: "string", pane: "string" }],
  reviews: [{ cwd: "string" }, { host: "string" }],
  review: [{ sessionId: "string" }, { cwd: "string", host: "string", turn: "number", path: "string" }],
  checkpoints: [{ sessionId: "string" }, { host: "string" }],
  help: [{ page: "string" }, {}],
  "corvex-session": [{ session: "string" }, {}],
  terminal: null,
  chat: null,
  orchestrator: null,
  team: null,
  "team-bus": null,
  "team-tasks": null,
  "team-runs": null,
  landing: null,
  usage: null,
};

const known = (kind: string): kind is TabKind => Object.hasOwn(FIELDS, kind);

// A tab as workspace.json kept it, made a tab of its kind again: a known
// kind keeps the fields of its data that have their type (none when one it
// cannot do without is missing); another kind keeps what was kept.
export function keptTab(kept: { key: string; kind: string; title: string; sessionId?: string; pane?: number; data?: Record<string, unknown> }): Tab {
  const { data, ...rest } = kept;
  if (!known(kept.kind)) return { ...rest, kind: kept.kind as OtherKind, ...(data ? { data } : {}) };
  const fields = FIELDS[kept.kind];
  if (!fields || !data) return { ...rest, kind: kept.kind } as Tab;
  const [required, optional] = fields;
  const out: Record<string, unknown> = {};
  for (const [name, type] of Object.entries(required)) {
    if (typeof data[name] !== type) return { ...rest, kind: kept.kind } as Tab;
    out[name] = data[name];
  }
  for (const [name, type] of Object.entries(optional)) if (typeof data[name] === type) out[name] = data[name];
  return { ...rest, kind: kept.kind, data: out } as Tab;
}

export interface OpenOptions {
  pane?: number;
  // false: the pane the person works in stays where it is.
  focus?: boolean;
  // Opened behind the shown tab (or its record updated in place): what the
  // person is looking at, and typing into, is not hidden by it. A pane that
  // shows nothing shows it.
  behind?: boolean;
}

// A tab of a listed kind (or one already open); a kind the list does not
// name carries what it is given.
export function openTab(tab: Tab, options?: OpenOptions): void;
export function openTab<K extends string>(tab: TabOf<K>, options?: OpenOptions): void;
export function openTab(opened: TabOf<string>, options: OpenOptions = {}): void {
  const tab = opened as unknown as Tab;
  setWorkbench(
    produce((w) => {
      const pane = options.pane ?? w.tabs.find((t) => t.key === tab.key)?.pane ?? w.focusedPane;
      const at = w.tabs.findIndex((t) => t.key === tab.key);
      const from = at >= 0 ? (w.tabs[at]!.pane ?? 0) : pane;
      // The same key is the same kind: the tab takes what it is opened with,
      // in its own record: a new one would make its view anew (an editor's
      // unsaved text read again from disk).
      if (at >= 0) Object.assign(w.tabs[at]!, tab, { pane });
      else w.tabs.push({ ...tab, pane } as Tab);
      // A tab moved to the other side leaves its old side showing another.
      if (from !== pane && w.active[from] === tab.key) {
        const left = w.tabs.filter((t) => (t.pane ?? 0) === from);
        w.active[from] = left[left.length - 1]?.key ?? null;
      }
      if (pane === 1) w.split = true;
      const shown = w.active[pane];
      if (options.behind && shown && shown !== tab.key && w.tabs.some((t) => t.key === shown)) return;
      w.active[pane] = tab.key;
      if (options.focus !== false) w.focusedPane = pane;
    }),
  );
}

export function closeTab(key: string): void {
  setWorkbench(
    produce((w) => {
      const at = w.tabs.findIndex((t) => t.key === key);
      if (at < 0) return;
      const pane = w.tabs[at]!.pane ?? 0;
      w.tabs.splice(at, 1);
      if (w.active[pane] === key) {
        const left = w.tabs.filter((t) => (t.pane ?? 0) === pane);
        w.active[pane] = left[Math.min(at, left.length - 1)]?.key ?? left[left.length - 1]?.key ?? null;
      }
      if (!w.tabs.some((t) => t.pane === 1)) {
        w.split = false;
        w.active[1] = null;
        w.focusedPane = 0;
      }
    }),
  );
}

export function showTab(key: string): void {
  const tab = workbench.tabs.find((t) => t.key === key);
  if (!tab) return;
  const pane = tab.pane ?? 0;
  setWorkbench("active", pane, key);
  setWorkbench("focusedPane", pane);
}

// The pane the person works in: the keys, the palette and the terminal's
// renderer follow it.
export function focusPane(pane: number): void {
  if (workbench.focusedPane !== pane && (pane === 0 || workbench.split)) setWorkbench("focusedPane", pane);
}

export function activeTab(pane = workbench.focusedPane): Tab | undefined {
  const key = workbench.active[pane];
  return workbench.tabs.find((t) => t.key === key);
}

export function tabsIn(pane: number): Tab[] {
  return workbench.tabs.filter((t) => (t.pane ?? 0) === pane);
}

export function setSplit(split: boolean): void {
  setWorkbench(
    produce((w) => {
      w.split = split;
      if (!split) {
        for (const t of w.tabs) t.pane = 0;
        w.active[1] = null;
        w.focusedPane = 0;
      }
    }),
  );
}

// Keys of the tabs shown right now in either pane.
export function shownTabs(): Tab[] {
  return workbench.active.flatMap((key) => workbench.tabs.filter((t) => t.key === key));
}
