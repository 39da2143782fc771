// The projects of the sidebar's top level, kept by the sessions view and
// read by any view (the Orchestrator lists them, also those without a
// session).
import { createStore } from "solid-js/store";

export interface ProjectEntry {
  root: string;
  name: string;
  host?: string;
  collapsed?: boolean;
}

const [projectStore, setProjects] = createStore<{ list: ProjectEntry[] }>({ list: [] });
export const projects = projectStore;
export { setProjects };
