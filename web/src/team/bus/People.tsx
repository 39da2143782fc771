// Who is here: the people working now and the team's members.
import { For, Show, createResource } from "solid-js";
import type { MembersAnswer } from "../../bridge/commands/bus";
import { busState } from "../stores";
import { text } from "./format";
import { readMembers, readPresence } from "./store";
import { counted } from "../../ui/count";
import { sentenceNow } from "../../ui/ErrorLine";

export function People() {
  // Members come from the companion's service: read again once it is live.
  const [members] = createResource(
    () => busState().channel?.live ?? false,
    readMembers,
  );
  const [presence] = createResource(readPresence);
  const m = (): Partial<MembersAnswer> => members() ?? {};
  const p = () => (presence() ?? {}) as { ok?: boolean; reason?: string | null; workers?: Record<string, unknown>[] };
  return (
    <section class="team-section" aria-label="People">
      <h2>Who is here</h2>
      <div class="cards-grid">
        <div class="card">
          <div class="card-head">
            <strong>Working now</strong>
          </div>
          <Show when={p().reason}>
            <p class="quiet small">{sentenceNow(p().reason!)}</p>
          </Show>
          <ul class="plain">
            <For
              each={p().workers ?? []}
              fallback={
                // Until presence is read, nobody is known to be working or not.
                <Show when={!presence.loading} fallback={<li class="quiet">Reading…</li>}>
                  <li class="quiet">No one else is working.</li>
                </Show>
              }
            >
              {(w) => (
                <li>
                  <span class={w.state === "active" || w.state === "working" ? "dot working" : "dot"} /> <strong>{text(w.display_name ?? w.name ?? w.worker_id)}</strong>
                  <span class="badge">{text(w.kind)}</span>
                  <Show when={w.machine}>
                    <span class="quiet"> on {text(w.machine)}</span>
                  </Show>
                  <Show when={w.working_on}>
                    <div class="quiet small">{text(w.working_on)}</div>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </div>
        <div class="card">
          <div class="card-head">
            <strong>Members</strong>
          </div>
          <Show when={m().ok === false || m().error || m().available === false}>
            <p class="quiet small">{m().error ?? (m().available === false ? "Your Corvex lists no team members here." : m().code ? `Not available (${m().code}).` : "Not available.")}</p>
          </Show>
          <ul class="plain">
            <For each={m().members ?? []}>
              {(x) => (
                <li>
                  <strong>{text(x.name)}</strong>
                  {x.you ? " (you)" : ""} <span class="quiet">{text(x.role)}</span>
                  <Show when={typeof x.instances_connected === "number"}>
                    <span class="quiet small"> · {counted(x.instances_connected as number, "computer")}</span>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </div>
      </div>
    </section>
  );
}
