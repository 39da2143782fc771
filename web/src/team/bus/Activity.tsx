// The bus's latest activity, newest first.
import { For } from "solid-js";
import { busState } from "../stores";

export function Activity() {
  return (
    <div class="card">
      <div class="card-head">
        <strong>Activity</strong>
      </div>
      <ul class="plain activity" data-testid="bus-activity">
        <For each={busState().activity.slice(-30).reverse()} fallback={<li class="quiet">Nothing yet.</li>}>
          {(a) => (
            <li>
              <span class="badge">{a.type}</span> {a.text}
            </li>
          )}
        </For>
      </ul>
    </div>
  );
}
