// Messages sessions sent each other in the last day and a half.
import { For, createResource } from "solid-js";
import { sessionById } from "../../state/sessions";
import { when } from "./format";
import { readDirects } from "./store";

export function Directs() {
  const [dms] = createResource(readDirects);
  const rows = () => dms() ?? [];
  return (
    <div class="card">
      <div class="card-head">
        <strong>Messages between sessions</strong>
      </div>
      <ul class="plain">
        <For each={rows().slice(-20)} fallback={<li class="quiet">None in the last day and a half.</li>}>
          {(d) => (
            <li>
              <strong>{d.from_name}</strong> → {sessionById(d.to_session)?.title ?? d.to_session} <span class="quiet small">{when(d.timestamp)}</span>
              <div>{d.message}</div>
            </li>
          )}
        </For>
      </ul>
    </div>
  );
}
