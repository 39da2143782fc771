// The command palette's registry: every view adds its actions here, so
// Ctrl+K reaches all of them and shortcuts are listed in one place.
import { createStore } from "solid-js/store";

export interface Action {
  id: string;
  title: string;
  group?: string;
  keys?: string; // shown beside the title, e.g. "Ctrl+T"
  when?: () => boolean;
  run: () => unknown;
}

const [registry, setRegistry] = createStore<{ actions: Action[] }>({ actions: [] });

export function registerAction(action: Action): () => void {
  setRegistry("actions", (list) => [...list.filter((a) => a.id !== action.id), action]);
  return () => setRegistry("actions", (list) => list.filter((a) => a !== action));
}

export function actions(): Action[] {
  return registry.actions.filter((a) => !a.when || a.when());
}

// Actions whose title holds every word of the query, best (earliest match) first.
export function searchActions(query: string): Action[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const found = actions().filter((a) => {
    const hay = `${a.group ?? ""} ${a.title}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
  const first = words[0];
  if (!first) return found;
  return found
    .map((a) => ({ a, at: a.title.toLowerCase().indexOf(first) }))
    .sort((x, y) => (x.at < 0 ? 1e9 : x.at) - (y.at < 0 ? 1e9 : y.at))
    .map((x) => x.a);
}

// The title as the palette lists it beside its group: without the group's
// name in front when the title starts with it ("Settings: Roles" in the
// group Settings reads "Roles").
export function labelOf(action: Pick<Action, "title" | "group">): string {
  const group = action.group?.trim();
  if (!group) return action.title;
  const head = action.title.slice(0, group.length + 1).toLowerCase();
  if (head !== `${group.toLowerCase()}:`) return action.title;
  return action.title.slice(group.length + 1).trimStart() || action.title;
}
