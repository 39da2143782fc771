// The main area's tabs. A view registers the kinds of tab it shows (a
// terminal, a chat, a review, a file, a settings-like page); anything can open
// a tab of a known kind by its key, and opening an open tab shows it again.
// Views never import each other: they open each other's tabs through here.
import type { Component } from "solid-js";
import { createStore, produce } from "solid-js/store";

export interface TabProps {
  tab: Tab;
}

export interface Tab {
  key: string; // unique: "terminal:<sessionId>", "file:<root>:<path>"
  kind: string;
  title: string;
  sessionId?: string;
  data?: Record<string, unknown>;
  pane?: number; // 0 or 1: which side of a split it is in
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

export function registerTabKind(kind: string, component: Component<TabProps>): void {
  kinds.set(kind, component);
}

export function tabComponent(kind: string): Component<TabProps> | undefined {
  return kinds.get(kind);
}

export function openTab(tab: Tab, options: { pane?: number; focus?: boolean } = {}): void {
  setWorkbench(
    produce((w) => {
      const pane = options.pane ?? w.tabs.find((t) => t.key === tab.key)?.pane ?? w.focusedPane;
      const at = w.tabs.findIndex((t) => t.key === tab.key);
      const from = at >= 0 ? (w.tabs[at]!.pane ?? 0) : pane;
      if (at >= 0) w.tabs[at] = { ...w.tabs[at]!, ...tab, pane };
      else w.tabs.push({ ...tab, pane });
      // A tab moved to the other side leaves its old side showing another.
      if (from !== pane && w.active[from] === tab.key) {
        const left = w.tabs.filter((t) => (t.pane ?? 0) === from);
        w.active[from] = left[left.length - 1]?.key ?? null;
      }
      w.active[pane] = tab.key;
      if (pane === 1) w.split = true;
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
