// Who is on the bus: each agent with its role, computer and status, a way to
// its session, and to a brief in its project.
import { For, Show } from "solid-js";
import { sessionById } from "../../state/sessions";
import { busState } from "../stores";
import { text } from "./format";
import { openSession, setBriefTo } from "./store";

export function Agents() {
  return (
    <div class="bus-agents" data-testid="bus-agents">
      <For each={busState().agents} fallback={<p class="quiet">No agent is on the bus.</p>}>
        {(a) => (
          <div class={a.alive === false ? "agent-row gone" : "agent-row"}>
            <span class={a.alive ? "dot working" : "dot"} />
            <strong>{a.agent_id || "(no id)"}</strong>
            <Show when={a.role}>
              <span class="badge">{text(a.role)}</span>
            </Show>
            <Show when={a.machine}>
              <span class="badge">{a.machine}</span>
            </Show>
            <span class="quiet grow ellipsis">{text(a.status_message ?? a.status)}</span>
            <Show when={a.session && sessionById(a.session)}>
              <button class="link" onClick={() => openSession(a.session)}>
                {sessionById(a.session!)!.title}
              </button>
            </Show>
            <Show when={!a.machine && typeof a.project_root === "string" && a.project_root}>
              <button
                class="ghost small"
                title="Brief a sub-agent in this agent's project"
                onClick={() => {
                  setBriefTo(a.project_root as string);
                  document.querySelector<HTMLTextAreaElement>("textarea[aria-label='Brief task']")?.focus();
                }}
              >
                Brief…
              </button>
            </Show>
          </div>
        )}
      </For>
    </div>
  );
}
