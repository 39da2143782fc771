// The Orchestrator's folder and the team vault it is linked to. Only the
// person links it: a terminal runs Corvex's link and connect there.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { sessionControl } from "../state/sessions";
import { readVault, vaultStateLines } from "./vault";

// The team id Corvex takes: lower-case letters, digits, "_" and "-".
const TEAM_ID = /^[a-z0-9][a-z0-9_-]{0,63}$/;

export function OrchestratorVault() {
  // "Look again" reads the folder's cloud status afresh, not from the cache.
  const [force, setForce] = createSignal(0);
  const [state, { refetch }] = createResource(force, (n) => readVault(n > 0));
  const [team, setTeam] = createSignal("");
  const [said, setSaid] = createSignal<{ ok: boolean; text: string } | null>(null);
  const vault = () => {
    const s = state();
    return s && "ok" in s ? s.ok : null;
  };
  const teamId = () => team().trim() || (typeof vault()?.workspace === "string" ? vault()!.workspace!.trim() : "");
  const link = async () => {
    const v = vault();
    const id = teamId();
    setSaid(null);
    if (!v) return;
    if (!TEAM_ID.test(id)) return setSaid({ ok: false, text: "Name your team as Corvex knows it: lower-case letters, digits, \"_\" and \"-\"." });
    const start = sessionControl()?.start;
    if (!start) return setSaid({ ok: false, text: "Terminals cannot be started from here." });
    try {
      await start({ agent: "shell", driver: "shell", cwd: v.folder, title: "Corvex: link the Orchestrator's folder", cloudConnect: true, queenVault: id });
      setSaid({ ok: true, text: `Corvex links the folder to ${id}/queen in its own terminal. Look again once it has finished.` });
    } catch (e) {
      setSaid({ ok: false, text: sentenceOf(e) });
    }
  };
  return (
    <div class="orch-row" data-testid="vault-link">
      <span class="quiet">The Orchestrator's folder:</span>
      <Show when={state()} fallback="reading…">
        {(s) => {
          const got = s();
          if ("error" in got) return <span class="error">{got.error}</span>;
          const v = got.ok;
          return (
            <>
              <span data-testid="vault-link-state">
                {v.folder} · {v.linked ? `linked to ${v.linked}` : "not linked to a vault"}
                {v.error ? ` · ${v.error}` : ""}
              </span>
              <ul class="plain small" data-testid="vault-facts">
                <For each={vaultStateLines(v)}>
                  {(l) => (
                    <li data-fact={l.label}>
                      <span class="quiet">{l.label}:</span> {l.text}
                    </li>
                  )}
                </For>
              </ul>
            </>
          );
        }}
      </Show>
      <button class="small ghost" onClick={() => (force() ? void refetch() : setForce(1))}>
        Look again
      </button>
      <Show when={vault() && !vault()!.linked}>
        <input class="small" value={team()} placeholder={vault()?.workspace ?? "team id"} onInput={(e) => setTeam(e.currentTarget.value)} aria-label="Team id for the Orchestrator's vault" />
        <button class="small" onClick={() => void link()}>
          Link to the team's vault…
        </button>
      </Show>
      <Show when={said()}>
        {(s) => (
          <span class={s().ok ? "quiet small" : "error small"} role={s().ok ? "status" : "alert"} data-testid="vault-link-said">
            {s().text}
          </span>
        )}
      </Show>
    </div>
  );
}
