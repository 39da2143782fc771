// The Orchestrator's view: what waits on the person (plans, approvals,
// answers to question cards, secret requests), the rules that say what it
// may do without asking, and every tool it carried out.
import { For, Show, createSignal } from "solid-js";
import { Card } from "../ui/Card";
import { sessions } from "../state/sessions";
import { projects } from "../state/projects";
import { needs } from "../state/needs";
import { answerCard, cards } from "./cards";
import { GateCard } from "./GateCard";
import { Shown } from "../ui/Shown";
import { type SecretCard, answerSecret, secretCards } from "./secrets";
import { keepAfresh, keepNow, loadOrchestrator, orch, orchestratorKeeping, setRules } from "./store";
import { loadSchedule, saveSchedule, scheduleAfresh, scheduleKeeping } from "./budget";
import { baseName, projectOf } from "./find";
import type { Plan } from "./plan";
import { Conversations } from "./Conversations";
import { forgetHeld, held } from "./notices";
import { moveLine } from "../state/moves";

function PlanBody(props: { plan: Plan }) {
  return (
    <div class="orch-plan" data-testid="plan-body">
      <For each={props.plan.folders}>
        {(f) => (
          <div class="orch-plan-folder">
            <div class="orch-plan-fname">
              {f.name} <span class="quiet">folder</span>
            </div>
            <For each={f.sessions}>
              {(s) => (
                <div class="orch-plan-session">
                  <b>{s.name}</b>
                  <span class="quiet"> · {s.role ?? "coder"}{s.agent ? ` · ${s.agent}` : ""}</span>
                  <div class="quiet orch-plan-prompt">{s.prompt}</div>
                </div>
              )}
            </For>
          </div>
        )}
      </For>
    </div>
  );
}

function SecretBody(props: { card: SecretCard }) {
  const c = () => props.card;
  const [source, setSource] = createSignal<"op" | "keychain" | "paste">("paste");
  const [scope, setScope] = createSignal(c().scope);
  const [reference, setReference] = createSignal("");
  const [replace, setReplace] = createSignal(false);
  // The pasted value stays in this input only; it goes with the answer.
  let valueInput: HTMLInputElement | undefined;
  const send = async (allow: boolean) => {
    const value = allow && source() === "paste" ? valueInput?.value ?? "" : "";
    if (valueInput) valueInput.value = "";
    await answerSecret(c().id, allow ? { allow, scope: scope(), source: source(), ...(source() === "paste" ? { value } : { reference: reference() }), ...(replace() ? { replace: true } : {}) } : { allow: false });
  };
  return (
    <Card
      title={`${c().label || c().session} asks for ${c().name}`}
      subtitle={`${c().kind === "queen" ? "The Orchestrator" : c().kind === "worker" ? "A session" : "A caller"} · ${c().project ? baseName(c().project) : "no project"}${c().host ? ` · on ${c().host}` : ""}`}
      allowLabel="Allow"
      denyLabel="Deny"
      onAllow={() => send(true)}
      onDeny={() => send(false)}
      busy={c().busy}
      error={c().error}
      testid={`secret-card-${c().id}`}
    >
      <p class="orch-purpose">{c().purpose}</p>
      <div class="orch-row">
        <span class="quiet">How long</span>
        <For each={["once", "session", "project"] as const}>
          {(s) => (
            <label class="orch-choice">
              <input type="radio" name={`scope-${c().id}`} checked={scope() === s} onChange={() => setScope(s)} disabled={s === "project" && !c().project} />
              {s === "once" ? "Once" : s === "session" ? "This session" : "This project"}
            </label>
          )}
        </For>
      </div>
      <div class="orch-row">
        <span class="quiet">From</span>
        <label class="orch-choice">
          <input type="radio" name={`src-${c().id}`} checked={source() === "paste"} onChange={() => setSource("paste")} /> Paste once
        </label>
        <label class="orch-choice" title={c().sources?.op === false ? c().sources?.setup : ""}>
          <input type="radio" name={`src-${c().id}`} checked={source() === "op"} onChange={() => setSource("op")} disabled={c().sources?.op === false} /> 1Password
        </label>
        <label class="orch-choice">
          <input type="radio" name={`src-${c().id}`} checked={source() === "keychain"} onChange={() => setSource("keychain")} disabled={!c().sources?.items?.length} /> {c().sources?.vault ?? "Keychain"}
        </label>
      </div>
      <Show when={source() === "paste"}>
        <input ref={valueInput} type="password" class="orch-secret" placeholder={`The value of ${c().name}`} autocomplete="off" data-testid="secret-value" aria-label={`The value of ${c().name}`} />
        <Show when={scope() === "project"}>
          <label class="orch-choice">
            <input type="checkbox" checked={replace()} onChange={(e) => setReplace(e.currentTarget.checked)} /> Replace what the project keeps
          </label>
        </Show>
      </Show>
      <Show when={source() === "op"}>
        <input class="orch-secret" placeholder="op://vault/item/field" value={reference()} onInput={(e) => setReference(e.currentTarget.value)} aria-label="1Password reference" />
      </Show>
      <Show when={source() === "keychain"}>
        <select onChange={(e) => setReference(e.currentTarget.value)} aria-label="Kept item">
          <option value="">Pick an item</option>
          <For each={c().sources?.items ?? []}>{(i) => <option value={i}>{i}</option>}</For>
        </select>
      </Show>
    </Card>
  );
}

function Rules() {
  const [adding, setAdding] = createSignal("");
  // Each project once, named with its host when it lives on one.
  const hostOf = (root: string) => projects.list.find((p) => p.root === root && p.host)?.host ?? sessions.list.find((s) => projectOf(s) === root && s.host)?.host;
  const roots = () => [...new Set(sessions.list.filter((s) => !s.orchestrator).map(projectOf).concat(projects.list.map((p) => p.root), orch.rules.allowWithout))];
  const toggle = (root: string, on: boolean) =>
    setRules({ allowWithout: on ? [...new Set([...orch.rules.allowWithout, root])] : orch.rules.allowWithout.filter((r) => r !== root) });
  return (
    <section class="orch-section" data-testid="orch-rules">
      <h3>What it may do without asking</h3>
      <label class="orch-choice">
        <input type="checkbox" checked={orch.rules.askFirst} onChange={(e) => setRules({ askFirst: e.currentTarget.checked })} data-testid="ask-first" />
        Ask me first (messages, restarts, role changes, closes)
      </label>
      <p class="quiet" data-testid="ask-first-note">Every new conversation starts with this setting; each conversation keeps its own (set it when you start one).</p>
      <form class="orch-row" onSubmit={(e) => { e.preventDefault(); const v = adding().trim().replace(/(.)\/+$/, "$1"); if (v) toggle(v, true); setAdding(""); }}>
        <input class="grow" value={adding()} onInput={(e) => setAdding(e.currentTarget.value)} placeholder="A project folder, e.g. /home/me/api" aria-label="Project folder to allow" data-testid="allow-folder" />
        <button class="small" type="submit" data-testid="allow-add">Allow there</button>
      </form>
      <Show when={roots().length} fallback={<p class="quiet">No projects yet.</p>}>
        <For each={roots()}>
          {(root) => (
            <label class="orch-choice" title={root}>
              <input type="checkbox" checked={orch.rules.allowWithout.includes(root)} onChange={(e) => toggle(root, e.currentTarget.checked)} data-testid={`allow-${baseName(root)}`} />
              Start and steer sessions in <b>{baseName(root)}</b>
              <Show when={hostOf(root)}>{(h) => <span class="quiet"> on {h()}</span>}</Show> without asking
            </label>
          )}
        </For>
      </Show>
    </section>
  );
}

// An approval card the chat view answered has left the inbox: it goes here too.
const shownCards = () => cards.list.filter((c) => c.kind !== "approval" || needs.items.some((n) => n.key === c.key));

// Where the Orchestrator's two files stand when they are not kept as usual:
// a load that left saving held until the person chooses, a save that failed.
export function Keeping() {
  const stores = [
    { id: "log", keeping: orchestratorKeeping, reload: loadOrchestrator, afresh: keepAfresh, save: keepNow },
    { id: "schedule", keeping: scheduleKeeping, reload: loadSchedule, afresh: scheduleAfresh, save: () => saveSchedule().catch(() => {}) },
  ];
  return (
    <For each={stores}>
      {(s) => (
        <>
          <Show when={s.keeping.held}>
            <p class="orch-refusal" role="alert" data-testid={`orch-keeping-${s.id}`}>
              {s.keeping.held}{" "}
              <button class="small" onClick={() => void s.reload()}>Load again</button>{" "}
              <button class="small ghost" onClick={() => void s.afresh()}>Start afresh</button>
            </p>
          </Show>
          <Show when={!s.keeping.held && s.keeping.failed}>
            <p class="orch-refusal" role="alert" data-testid={`orch-save-${s.id}`}>
              {s.keeping.failed}{" "}
              {/* A file the app could not read is replaced only after a load that reads it. */}
              <button class="small" onClick={() => void s.reload()}>Load again</button>{" "}
              <button class="small ghost" onClick={() => void s.save()}>Save again</button>
            </p>
          </Show>
        </>
      )}
    </For>
  );
}

export function OrchestratorView() {
  const log = () => [...orch.log].reverse().slice(0, 200);
  return (
    <div class="orch-view" data-testid="orchestrator-view">
      <Keeping />
      <section class="orch-section">
        <h3>Waiting on you</h3>
        <Show when={shownCards().length || secretCards.list.length} fallback={<p class="quiet" data-testid="orch-nothing">Nothing waits on you.</p>}>
          <For each={shownCards()}>
            {(c) => (
              <Show when={!c.data?.tool} fallback={<GateCard card={c} />}>
              <Card
                title={c.title}
                subtitle={c.detail}
                allowLabel={c.allowLabel ?? "Allow"}
                denyLabel={c.denyLabel ?? "Deny"}
                onAllow={() => answerCard(c.key, true)}
                onDeny={() => answerCard(c.key, false)}
                testid={`orch-card-${c.kind}`}
              >
                <Show when={c.kind === "plan" && c.data?.plan}>
                  <PlanBody plan={c.data!.plan as Plan} />
                </Show>
              </Card>
              </Show>
            )}
          </For>
          <For each={secretCards.list}>{(c) => <SecretBody card={c} />}</For>
        </Show>
      </section>
      <Show when={moveLine()}>
        <p class="orch-moving" role="status" data-testid="orch-moving">{moveLine()}</p>
      </Show>
      <Show when={held.list.length}>
        <section class="orch-section" data-testid="orch-held">
          <h3>Notices held back</h3>
          <ul class="orch-items">
            <For each={held.list}>
              {(h) => (
                <li>
                  <span class="quiet">{new Date(h.at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}</span> <b><Shown text={h.title} /></b>
                  <Show when={h.body}> — <Shown text={h.body!} /></Show>
                </li>
              )}
            </For>
          </ul>
          <button class="small ghost" onClick={forgetHeld}>Dismiss</button>
        </section>
      </Show>
      <Conversations />
      <Rules />
      <section class="orch-section">
        <h3>What it did</h3>
        <Show when={log().length} fallback={<p class="quiet">No tool calls yet.</p>}>
          <ol class="orch-log" data-testid="orch-log">
            <For each={log()}>
              {(e) => (
                <li class={e.ok ? "ok" : "failed"}>
                  <span class="quiet">{new Date(e.at).toLocaleTimeString()}</span> <code>{e.tool}</code> <span class="quiet">by {e.by}</span>
                  <Show when={e.summary}> — <Shown text={e.summary!} /></Show>
                  <Show when={e.sentence}>
                    <div class="orch-refusal">{e.sentence}</div>
                  </Show>
                </li>
              )}
            </For>
          </ol>
        </Show>
      </section>
    </div>
  );
}
