// Actions other views add to a sidebar project row, beside its own, and
// marks they put on a session's row.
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

export function projectActions(p: RowPlace): ProjectRowAction[] {
  return registry.list.filter((a) => !a.when || a.when(p));
}

// A mark on a session's row that another view keeps (the Orchestrator's: the
// session asks the person because of words it holds), with what one click
// on it does.
export interface SessionRowMark {
  id: string;
  label: string;
  // The sentence the mark stands for, its tooltip and name; none: no mark.
  says: (sessionId: string) => string | undefined;
  run: (sessionId: string) => void;
}

const [marks, setMarks] = createStore<{ list: SessionRowMark[] }>({ list: [] });

export function registerSessionMark(m: SessionRowMark): () => void {
  setMarks("list", (l) => [...l.filter((x) => x.id !== m.id), m]);
  return () => setMarks("list", (l) => l.filter((x) => x !== m));
}

export function sessionMarks(sessionId: string): { mark: SessionRowMark; says: string }[] {
  return marks.list.flatMap((mark) => {
    const says = mark.says(sessionId);
    return says ? [{ mark, says }] : [];
  });
}
