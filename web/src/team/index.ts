// The team at start: its pages, its place in the sidebar, its palette
// actions, and the listeners that keep the bus, the tasks, the stop and the
// team's inbox items current for every view.
import { createEffect, createRoot, lazy, on } from "solid-js";
import { invoke, listen } from "../bridge";
import { registerAction } from "../state/palette";
import { registerSlot } from "../state/slots";
import { registerTabKind } from "../state/workbench";
import { lookForCompanion } from "../state/companion";
import { toast } from "../state/toasts";
import { watchRoots } from "./bus";
import { readTeamNeeds } from "./needs";
import { hostsInUse, localRootsByView } from "./places";
import { refreshStop } from "./stop";
import { busDispatch, busState, tickWhilePending, updateTasks } from "./stores";
import { applyRetry } from "./tasks";
import { readBus, readLists } from "./reads";
import { TeamSide, openBus, openRuns, openTasks, openTeam } from "./TeamSide";
import { setBusReader } from "../state/bus";

// The team's pages load with their first tab: they are not part of the first frame.
const TeamView = lazy(() => import("./TeamView").then((m) => ({ default: m.TeamView })));
const BusView = lazy(() => import("./bus/BusView").then((m) => ({ default: m.BusView })));
const TasksView = lazy(() => import("./TasksView").then((m) => ({ default: m.TasksView })));
const CloudRunsView = lazy(() => import("./CloudRuns").then((m) => ({ default: m.CloudRunsView })));
const OrchestratorVault = lazy(() => import("./OrchestratorVault").then((m) => ({ default: m.OrchestratorVault })));

const STOP_EVERY_MS = 30_000;
const NEEDS_EVERY_MS = 60_000;

export function startTeam(): void {
  registerTabKind("team", TeamView);
  registerTabKind("team-bus", BusView);
  registerTabKind("team-tasks", TasksView);
  registerTabKind("team-runs", CloudRunsView);
  // Below the sessions.
  registerSlot("sidebar", "team", TeamSide, 1);
  registerSlot("automations", "team-vault", OrchestratorVault);
  setBusReader(readBus);
  registerAction({ id: "team.open", title: "Team: cloud link, stop and decisions", group: "Team", run: openTeam });
  registerAction({ id: "team.stop", title: "Stop the team…", group: "Team", run: openTeam });
  registerAction({ id: "team.bus", title: "Agents' bus and team chat", group: "Team", run: openBus });
  registerAction({ id: "team.tasks", title: "Shared tasks", group: "Team", run: openTasks });
  registerAction({ id: "team.runs", title: "Runs in the cloud and CI runners", group: "Team", run: openRuns });

  let rereading: ReturnType<typeof setTimeout> | null = null;
  listen("corvex-event", (event) => {
    busDispatch({ type: "event", event, at: Date.now() });
    if (busState().stale && !rereading)
      rereading = setTimeout(() => {
        rereading = null;
        void readBus();
      }, 300);
  });
  listen("corvex-channel", (doc) => {
    const was = busState().channel?.live === true;
    busDispatch({ type: "channel", doc });
    // The service has come up: what it knows replaces the first read.
    if (!was && busState().channel?.live) void readBus();
  });
  listen("cloud-task-retry", (outcome) => {
    if (typeof outcome.number !== "number" || typeof outcome.cwd !== "string") return;
    updateTasks((s) => applyRetry(s, outcome, Date.now()));
    tickWhilePending();
    // The list shows the task as the team now holds it.
    const root = outcome.cwd;
    void readLists(outcome.host ? { root, host: outcome.host, name: root } : { root, name: root }, true);
    if (!outcome.ok && outcome.code !== "cancelled") toast.error(`Task #${outcome.number}: ${typeof outcome.error === "string" ? outcome.error : "the queued action failed."}`);
  });

  // The companion's streams follow the projects in view (at most six).
  createRoot(() => {
    createEffect(
      on(
        () => watchRoots(localRootsByView()).join("\n"),
        (key) => {
          invoke("corvex_watch", { roots: key ? key.split("\n") : [] }).catch(() => {});
        },
      ),
    );
  });

  // This computer's stop record is a file and is always read, and so are
  // the needs-you items (files of this computer and the hosts, and the
  // Landing overlaps): none of them comes from the companion.
  void lookForCompanion().then(() => {
    void refreshStop();
    setInterval(() => void refreshStop(), STOP_EVERY_MS);
  });
  void readTeamNeeds(hostsInUse());
  setInterval(() => void readTeamNeeds(hostsInUse()), NEEDS_EVERY_MS);
}
