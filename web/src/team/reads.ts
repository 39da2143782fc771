// The reads that keep the team's stores current, for the views and for the
// listeners that run from start (the views themselves load with their tabs).
import { invoke, sentenceOf } from "../bridge";
import type { TaskListAnswer } from "../bridge/commands/cloudCommands";
import { hostsInUse, placeArgs, projectsInUse, type ProjectPlace } from "./places";
import { busDispatch, updateTasks } from "./stores";
import { setList } from "./tasks";

export async function readBus(): Promise<void> {
  try {
    busDispatch({ type: "snapshot", doc: await invoke("bus_snapshot") });
  } catch (e) {
    busDispatch({ type: "snapshot", doc: { ok: false, error: sentenceOf(e) } });
  }
  for (const host of hostsInUse()) {
    const roots = projectsInUse().filter((p) => p.host === host).map((p) => p.root);
    invoke("bus_host_snapshot", { host, roots }).then(
      (doc) => busDispatch({ type: "host", host, doc }),
      (e: unknown) => busDispatch({ type: "host", host, doc: { ok: false, error: sentenceOf(e) } }),
    );
  }
}

function failed(e: unknown): TaskListAnswer {
  return { ok: false, tasks: [], error: sentenceOf(e) };
}

export async function readLists(place: ProjectPlace, force = false): Promise<void> {
  const at = { cwd: place.root, host: place.host ?? null };
  const [team, local] = await Promise.all([
    invoke("cloud_tasks", { cwd: place.root, force, ...placeArgs(place) }).catch(failed),
    invoke("local_tasks", { cwd: place.root, ...placeArgs(place) }).catch(failed),
  ]);
  updateTasks((s) => setList(setList(s, "team", at, team), "local", at, local));
}
