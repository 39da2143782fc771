// The machines this computer already knows (its ssh aliases and network
// peers), offered for adding. Shown also when none is left to offer, while
// there is something to say about why: Tailscale's note, or the ssh
// configuration files that could not be read.
import { For, Show } from "solid-js";
import type { HostRegistry } from "../bridge/commands/hostSetup";
import type { Suggestions } from "../bridge/commands/hosts";
import { knownMachines } from "./hostActions";

export function KnownMachines(props: { sg: Suggestions; registry: HostRegistry; onPick: (target: string) => void }) {
  const machines = () => knownMachines(props.sg, props.registry);
  const skipped = () => (props.sg.ssh.skipped ?? []).filter((s) => typeof s === "string" && s.trim());
  const note = () => props.sg.tailscale.note?.trim() || "";
  return (
    <Show when={machines().length > 0 || note() || skipped().length > 0}>
      <section class="card" data-test="known-machines">
        <strong>Machines this computer knows of</strong>
        <Show when={machines().length > 0} fallback={<p class="quiet">None to add: every one this computer knows of is already listed, or it knows of none.</p>}>
          <p class="quiet">Pick one to add it as a remote computer.</p>
          <ul class="plain">
            <For each={machines()}>
              {(m) => (
                <li class="row" data-machine={m.name}>
                  <span class="grow">
                    {m.name} <span class="quiet">({m.where}{m.offline ? ", offline" : ""})</span>
                  </span>
                  <button class="small" data-test="pick-machine" onClick={() => props.onPick(m.target)}>
                    Add…
                  </button>
                </li>
              )}
            </For>
          </ul>
        </Show>
        <Show when={note()}>
          <p class="quiet" data-test="tailscale-note">
            {note()}
          </p>
        </Show>
        <Show when={skipped().length > 0}>
          <div data-test="ssh-skipped">
            <p class="quiet">
              {skipped().length === 1 ? "This ssh configuration file was not read, so the hosts in it are not offered:" : "These ssh configuration files were not read, so the hosts in them are not offered:"}
            </p>
            <ul class="plain">
              <For each={skipped()}>{(s) => <li class="mono">{s}</li>}</For>
            </ul>
            <p class="quiet">Mend the file (or its Include lines), or add the computer by typing its name.</p>
          </div>
        </Show>
      </section>
    </Show>
  );
}
