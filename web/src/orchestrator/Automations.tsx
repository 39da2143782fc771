// Settings › Automations: which Orchestrator conversations work on their own,
// the working-session budget and each conversation's share (schedule.json),
// plan scopes and holds; the Orchestrator's vault link; and the secrets the
// projects keep, to forget one.
import { For, Show, createResource, createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { QueenVaultState } from "../bridge/commands/cloudCommands";
import { sessions } from "../state/sessions";
import { saveSchedule, schedule, setBudget, shareOf } from "./budget";
import { forgetSecret } from "./secrets";

export function AutomationsSection() {
  const [error, setError] = createSignal("");
  const [saved, setSaved] = createSignal(false);
  const queens = () => sessions.list.filter((s) => s.orchestrator);
  const save = async () => {
    setError("");
    setSaved(false);
    try {
      await saveSchedule();
      setSaved(true);
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  const setOn = (id: string, on: boolean) => {
    setBudget("budget", "on", (l) => (on ? [...new Set([...l, id])] : l.filter((x) => x !== id)));
    void save();
  };
  const setShare = (id: string, v: string) => {
    setBudget("budget", "shares", (sh) => {
      const next = { ...sh };
      const n = Number(v);
      if (v.trim() === "" || !Number.isFinite(n)) delete next[id];
      else next[id] = Math.max(0, Math.min(64, Math.trunc(n)));
      return next;
    });
    void save();
  };
  const clear = (what: "scopes" | "holds", id: string) => {
    setBudget("budget", what, (m) => {
      const next = { ...m };
      delete next[id];
      return next;
    });
    void save();
  };
  return (
    <div class="settings-block" data-testid="automations">
      <div class="orch-row">
        <label class="orch-choice">
          Sessions the Orchestrator may run at once
          <input type="number" min="1" max="64" value={schedule.budget.total} onChange={(e) => { setBudget("budget", "total", Math.max(1, Math.min(64, Math.trunc(Number(e.currentTarget.value) || 8)))); void save(); }} aria-label="Budget" data-testid="budget-total" />
        </label>
        <label class="orch-choice">
          Minutes between plan ticks
          <input type="number" min="5" max="240" value={schedule.budget.tick_minutes} onChange={(e) => { setBudget("budget", "tick_minutes", Math.max(5, Math.min(240, Math.trunc(Number(e.currentTarget.value) || 30)))); void save(); }} aria-label="Plan tick" />
        </label>
      </div>
      <For each={queens()} fallback={<p class="quiet">No Orchestrator conversation yet.</p>}>
        {(q) => (
          <div class="orch-conv">
            <div class="orch-row">
              <b>{q.title}</b>
              <label class="orch-choice">
                <input type="checkbox" checked={schedule.budget.on.includes(q.id)} onChange={(e) => setOn(q.id, e.currentTarget.checked)} /> Works on its own
              </label>
              <label class="orch-choice">
                Share
                <input type="number" min="0" max="64" placeholder={`fair (${shareOf(q.id)})`} value={schedule.budget.shares[q.id] ?? ""} onChange={(e) => setShare(q.id, e.currentTarget.value)} aria-label={`Share of ${q.title}`} />
              </label>
            </div>
            <Show when={schedule.budget.scopes[q.id]}>
              <div class="orch-row quiet">
                Plan scope: {JSON.stringify(schedule.budget.scopes[q.id])}
                <button class="small ghost" onClick={() => clear("scopes", q.id)}>Clear</button>
              </div>
            </Show>
            <Show when={schedule.budget.holds[q.id]}>
              <div class="orch-row quiet">
                On hold: {JSON.stringify(schedule.budget.holds[q.id])}
                <button class="small ghost" onClick={() => clear("holds", q.id)}>End the hold</button>
              </div>
            </Show>
          </div>
        )}
      </For>
      <Show when={error()}>
        <p class="error" role="alert">{error()}</p>
      </Show>
      <Show when={saved() && !error()}>
        <p class="quiet">Saved.</p>
      </Show>
      <VaultLink />
      <KeptSecrets />
    </div>
  );
}

function VaultLink() {
  const [state, { refetch }] = createResource(() =>
    invoke("queen_vault_state", {}).then<{ ok: QueenVaultState } | { error: string }, { ok: QueenVaultState } | { error: string }>(
      (v) => ({ ok: v }),
      (e: unknown) => ({ error: sentenceOf(e) }),
    ),
  );
  return (
    <div class="orch-row" data-testid="vault-link">
      <span class="quiet">The Orchestrator's folder:</span>
      <Show when={state()} fallback="reading…">
        {(s) => {
          const got = s();
          if ("error" in got) return <span class="error">{got.error}</span>;
          const v = got.ok;
          return (
            <span>
              {v.folder} · {v.linked ? `linked to ${v.linked}` : "not linked to a vault"}
              {v.error ? ` · ${v.error}` : ""}
            </span>
          );
        }}
      </Show>
      <button class="small ghost" onClick={() => void refetch()}>Look again</button>
    </div>
  );
}

function KeptSecrets() {
  const [project, setProject] = createSignal("");
  const [name, setName] = createSignal("");
  const [said, setSaid] = createSignal("");
  const forget = async () => {
    try {
      await forgetSecret(project().trim(), name().trim());
      setSaid(`${name().trim()} is no longer kept for ${project().trim()}.`);
    } catch (e) {
      setSaid(sentenceOf(e));
    }
  };
  return (
    <form class="orch-row" onSubmit={(e) => { e.preventDefault(); void forget(); }}>
      <span class="quiet">Forget a kept secret:</span>
      <input placeholder="Project folder" value={project()} onInput={(e) => setProject(e.currentTarget.value)} aria-label="Project folder" />
      <input placeholder="NAME" value={name()} onInput={(e) => setName(e.currentTarget.value)} aria-label="Secret name" />
      <button class="small" type="submit">Forget</button>
      <Show when={said()}>
        <span role="status">{said()}</span>
      </Show>
    </form>
  );
}
