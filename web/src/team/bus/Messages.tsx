// What the agents say to each other on the bus, here and from the team.
import { For, Show } from "solid-js";
import { BusNotice } from "../BusNotice";
import { busState } from "../stores";
import { text, when } from "./format";

export function Messages() {
  let box: HTMLDivElement | undefined;
  return (
    <div class="bus-messages" ref={box} data-testid="bus-messages">
      <For each={busState().messages} fallback={<p class="quiet">No message on the bus yet.</p>}>
        {(m) => (
          <div class={m.remote ? "bus-msg remote" : "bus-msg"}>
            <div class="bus-msg-head">
              <strong>{m.from || "?"}</strong>
              <span class="quiet">→ {m.to ?? "everyone"}</span>
              <Show when={m.category}>
                <span class="badge">{text(m.category)}</span>
              </Show>
              <Show when={m.remote}>
                <span class="badge" title={m.remote_address ?? ""}>
                  from the team
                </span>
              </Show>
              <Show when={m.machine}>
                <span class="badge">{m.machine}</span>
              </Show>
              <span class="grow" />
              <span class="quiet small">{when(m.timestamp)}</span>
            </div>
            <div class="bus-msg-text">{text(m.message)}</div>
            <BusNotice message={m} />
          </div>
        )}
      </For>
    </div>
  );
}
