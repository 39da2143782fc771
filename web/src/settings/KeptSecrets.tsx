// The secrets the projects keep for their sessions, each with a Forget.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { knownProjects } from "../state/projects";
import { secretsAsked } from "../state/secretsAsked";
import { forgetKept, forgetSecret, keptSecrets, readSources as sources, type KeptSecret } from "./secrets";

export function KeptSecrets() {
  const [list, { refetch }] = createResource(() =>
    keptSecrets(
      knownProjects().filter((p) => !p.host).map((p) => p.root),
      sources,
      secretsAsked(),
    ),
  );
  const [said, setSaid] = createSignal<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = createSignal("");

  async function forget(k: KeptSecret) {
    setSaid(null);
    setBusy(`${k.project}\u0000${k.name}`);
    try {
      const text = await forgetKept(k, forgetSecret, sources);
      setSaid({ text, error: text.includes("still kept") });
    } catch (e) {
      setSaid({ text: sentenceOf(e), error: true });
    } finally {
      setBusy("");
      void refetch();
    }
  }

  return (
    <div class="kept-secrets" data-testid="kept-secrets">
      <div class="row">
        <span class="quiet grow">Secrets the projects keep for their sessions (allowed "always for this project"):</span>
        <button class="small ghost" onClick={() => void refetch()}>
          Look again
        </button>
      </div>
      <Show when={list()} fallback={<p class="quiet">{list.error ? sentenceOf(list.error) : "Reading…"}</p>}>
        {(rows) => (
          <Show when={rows().length} fallback={<p class="quiet" data-testid="kept-none">No project keeps a secret.</p>}>
            <ul class="kept-list">
              <For each={rows()}>
                {(k) => (
                  <li class="row" data-kept={k.name}>
                    <strong>{k.name}</strong>
                    <span class="quiet grow" title={k.project}>
                      {k.project} · from {k.source}
                    </span>
                    <button class="small" disabled={busy() === `${k.project}\u0000${k.name}`} onClick={() => void forget(k)}>
                      Forget
                    </button>
                  </li>
                )}
              </For>
            </ul>
          </Show>
        )}
      </Show>
      <Show when={said()}>
        {(s) => (
          <p class={s().error ? "error" : "quiet"} role="status" data-testid="kept-say">
            {s().text}
          </p>
        )}
      </Show>
    </div>
  );
}
