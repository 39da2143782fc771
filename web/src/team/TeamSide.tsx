// The team's place in the sidebar: the stop, when one holds, in every view;
// and the way to the team's pages with what waits there.
import { Show } from "solid-js";
import { openTab } from "../state/workbench";
import { busState, taskState } from "./stores";
import { anyStop, cloudStop, stopView } from "./stop";
import "./team.css";

export function openTeam(): void {
  openTab({ key: "team", kind: "team", title: "Team" });
}
export function openBus(): void {
  openTab({ key: "team-bus", kind: "team-bus", title: "Agents' bus" });
}
export function openTasks(): void {
  openTab({ key: "team-tasks", kind: "team-tasks", title: "Shared tasks" });
}
export function openRuns(): void {
  openTab({ key: "team-runs", kind: "team-runs", title: "Cloud runs" });
}

export function TeamSide() {
  const v = stopView;
  const reason = () => v().local?.reason ?? cloudStop(v())?.reason ?? "";
  return (
    <div class="team-side" data-testid="team-side">
      <Show when={anyStop(v())}>
        <button class="stop-banner" onClick={openTeam} data-testid="stop-banner" title="Open the team stop">
          <strong>Team stopped</strong>
          <span class="ellipsis">{reason()}</span>
        </button>
      </Show>
      <div class="side-head">
        <span class="side-title">Team</span>
      </div>
      <div class="team-links">
        <button class="ghost" onClick={openTeam}>
          Team
        </button>
        <button class="ghost" onClick={openBus}>
          Bus <span class="count">{busState().messages.length || ""}</span>
        </button>
        <button class="ghost" onClick={openTasks}>
          Tasks <span class="count">{Object.keys(taskState().pending).length ? `${Object.keys(taskState().pending).length} waiting` : ""}</span>
        </button>
        <button class="ghost" onClick={() => openTab({ key: "usage", kind: "usage", title: "Usage" })}>
          Usage
        </button>
        <button class="ghost" onClick={openRuns}>
          Cloud runs
        </button>
      </div>
    </div>
  );
}
