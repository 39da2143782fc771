// Actions other views add to a sidebar project row, beside its own.
import { createStore } from "solid-js/store";

export interface RowPlace {
  root: string;
  name: string;
  host?: string;
}

export interface ProjectRowAction {
  id: string;
  icon: string; // a name the page draws (ui/Icon), or a character the embedded fonts hold
  title: string; // also the button's name, with the project's after it
  when?: (p: RowPlace) => boolean;
  run: (p: RowPlace) => Promise<unknown>;
}

const [registry, setRegistry] = createStore<{ list: ProjectRowAction[] }>({ list: [] });

export function registerProjectAction(a: ProjectRowAction): () => void {
  setRegistry("list", (l) => [...l.filter((x) => x.id !== a.id), a]);
  return () => setRegistry("list", (l) => l.filter((x) => x !== a));
}

// Every registered action, whatever the row.
export const projectRowActions = (): readonly ProjectRowAction[] => registry.list;

export function projectActions(p: RowPlace): ProjectRowAction[] {
  return registry.list.filter((a) => !a.when || a.when(p));
}
