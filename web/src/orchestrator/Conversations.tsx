// The Orchestrator's conversations: start one (Claude Code or an agent that
// can run it), see each one's usage, read what it said lately and write to
// it. The chat view shows a conversation in full; this is the view's own
// short form beside the cards it raises.
import { For, Show, createResource, createSignal } from "solid-js";
import { createStore } from "solid-js/store";
import { sentenceOf } from "../bridge";
import { type Session, sessionById, sessionControl, sessions } from "../state/sessions";
import { openTab } from "../state/workbench";
import { ErrorLine } from "../ui/ErrorLine";
import { stateWord } from "./find";
import { deliver, deliverWhenFree } from "./delivery";
import { AsksBecause } from "./AsksBecause";
import { personWords } from "./words";
import { addItem, itemsHeard, orch, queenModel, readConversationUsage, readModelIds, readOfferedModel, readQueenAgents, setRules } from "./store";

// What this computer's Corvex said of each conversation's registration.
const [registrations, setRegistrations] = createStore<Record<string, { state: string; why: string | null; retry_s: number | null }>>({});

export function hearRegistration(p: Record<string, unknown>): void {
  if (typeof p.session_id !== "string") return;
  setRegistrations(p.session_id, { state: String(p.state ?? ""), why: typeof p.why === "string" ? p.why : null, retry_s: typeof p.retry_s === "number" ? p.retry_s : null });
}

const REG_WORDS: Record<string, string> = {
  pending: "registering with this computer's Corvex",
  registered: "registered with this computer's Corvex",
  unsupported: "this computer's Corvex cannot register it",
  failed: "registration failed",
  removing: "leaving this computer's Corvex",
};

interface Usage {
  context_tokens?: number;
  tokens_today?: number;
  wakes_today?: number;
  tick_wakes_today?: number;
  compacted_at?: string | null;
  handoff_at?: string | null;
  handoff_saved_at?: string | null;
  asks_at?: string | null;
}

// Claude Code's context window, which the fill is measured against.
const WINDOW = 200_000;
const kTokens = (n: number) => (n >= 1000 ? `${Math.round(n / 1000)}k` : String(n));

export function usageText(u: Usage): string {
  const ctx = u.context_tokens ?? 0;
  const parts = [
    `context ${kTokens(ctx)} (${Math.min(100, Math.round((ctx / WINDOW) * 100))}% full)`,
    `today ${kTokens(u.tokens_today ?? 0)} tokens`,
    `${u.wakes_today ?? 0} wake${u.wakes_today === 1 ? "" : "s"}${u.tick_wakes_today ? ` (${u.tick_wakes_today} by plan ticks)` : ""}`,
  ];
  if (u.compacted_at) parts.push(`compacted ${new Date(u.compacted_at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })}`);
  if (u.handoff_saved_at) parts.push("hand-off saved");
  else if (u.handoff_at) parts.push("hand-off written, not saved yet");
  if (u.asks_at) parts.push("waits on your answer");
  return parts.join(" · ");
}

function UsageLine(props: { s: Session }) {
  const [usage] = createResource(
    () => (props.s.agentSessionId && props.s.kind !== "acp" ? [props.s.cwd, props.s.agentSessionId, props.s.state] : null),
    ([cwd, id]) => readConversationUsage(cwd!, id!),
  );
  return (
    <span class="quiet orch-usage" data-testid="orch-usage">
      <Show when={usage()} fallback={props.s.kind === "acp" ? "this agent keeps no usage the app can read" : "no usage read yet"}>
        {(u) => usageText(u())}
      </Show>
    </span>
  );
}

function Conversation(props: { s: Session }) {
  const [text, setText] = createSignal("");
  const [error, setError] = createSignal("");
  const items = () => itemsHeard(props.s.id).slice(-6);
  const send = async () => {
    const t = text().trim();
    if (!t) return;
    setError("");
    try {
      // Started again behind this view: the person stays on the card they write in.
      if (props.s.state === "ended") await sessionControl()?.restart(props.s.id, { behind: true });
      const now = sessionById(props.s.id) ?? props.s;
      // In its turn the line waits, in order with every other line for it.
      if (now.state === "working" && now.kind === "acp") await deliverWhenFree(now.id, personWords(t));
      else await deliver(now, personWords(t));
      // A chat session's own turn start records the prompt; a terminal has none.
      if (props.s.kind === "terminal") addItem(props.s.id, { kind: "prompt", text: t, at: Date.now() });
      setText("");
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  return (
    <div class="orch-conv" data-testid={`orch-conv-${props.s.title}`}>
      <div class="orch-row">
        <b>{props.s.title}</b>
        <span class={`dot ${props.s.state}`} aria-label={props.s.state} />
        <span class="quiet">{stateWord(props.s)}{props.s.queenAsk ? " · asks before acting" : ""}</span>
        <span class="grow" />
        <button class="small ghost" onClick={() => openTab({ key: props.s.kind === "terminal" ? `terminal:${props.s.id}` : `chat:${props.s.id}`, kind: props.s.kind === "terminal" ? "terminal" : "chat", title: props.s.title, sessionId: props.s.id })}>
          Open
        </button>
      </div>
      <AsksBecause session={props.s.id} />
      <UsageLine s={props.s} />
      <Show when={registrations[props.s.id]}>
        {(r) => (
          <span class="quiet orch-usage" data-testid="orch-registration">
            {r().why ?? REG_WORDS[r().state] ?? r().state}
            {r().retry_s ? ` (again in ${r().retry_s} s)` : ""}
          </span>
        )}
      </Show>
      <ol class="orch-items">
        <For each={items()}>{(i) => <li class={i.kind}><span class="quiet">{i.kind === "prompt" ? (i.text.startsWith("Update from Corvex") ? "Corvex" : i.text.startsWith("Agent bus message") ? "bus" : "you") : i.kind}</span> {i.text.replace(/\*\*(.+?)\*\*/g, "$1")}</li>}</For>
      </ol>
      <form class="orch-row" onSubmit={(e) => { e.preventDefault(); void send(); }}>
        <input class="grow" value={text()} onInput={(e) => setText(e.currentTarget.value)} placeholder={`Write to ${props.s.title}`} aria-label={`Write to ${props.s.title}`} data-testid="orch-conv-input" />
        <button class="small primary" type="submit" data-testid="orch-conv-send">Send</button>
      </form>
      <Show when={error()}>
        <ErrorLine error={error()} place="orchestrator" />
      </Show>
    </div>
  );
}

export function Conversations() {
  const [profiles] = createResource(readQueenAgents);
  const [title, setTitle] = createSignal("General");
  const [agent, setAgent] = createSignal("claude");
  // Unticked by the person, a new conversation asks as the switch "Ask me
  // first" of the rules says.
  const [askChoice, setAsk] = createSignal<boolean | undefined>();
  const ask = () => askChoice() ?? orch.rules.askFirst;
  const [error, setError] = createSignal("");
  const list = () => sessions.list.filter((s) => s.orchestrator);
  const [offered] = createResource(readOfferedModel);
  const [models] = createResource(readModelIds);
  const claudeChosen = () => (profiles() ?? []).find((p) => p.id === agent())?.driver !== "acp";
  const start = async () => {
    setError("");
    const ctl = sessionControl();
    if (!ctl?.start) return setError("The sessions are not ready yet.");
    const profile = (profiles() ?? []).find((p) => p.id === agent());
    const acp = profile?.driver === "acp";
    // The choice goes with this start; the box shows the default again at
    // once, so a choice made for the next one is not undone when this ends.
    const queenAsk = ask();
    setAsk(undefined);
    const model = acp ? null : await queenModel();
    try {
      await ctl.start({
        agent: agent(),
        driver: acp ? "acp" : "claude-pty",
        stream: !acp,
        cwd: "~",
        title: title().trim() || "General",
        orchestrator: true,
        queenAsk,
        startedBy: "person",
        ...(model?.model ? { model: model.model } : {}),
        ...(model?.effort ? { effort: model.effort } : {}),
        ...(model?.modelSource ? { modelSource: model.modelSource, balance: true } : {}),
      });
    } catch (e) {
      // Not started: the box shows the choice again, unless a new one was made.
      setAsk((now) => now ?? queenAsk);
      setError(sentenceOf(e));
    }
  };
  return (
    <section class="orch-section" data-testid="orch-conversations">
      <h3>Conversations</h3>
      {/* Keyed by id: a session's record is replaced on each update, and a
          card made anew would drop what the person is typing into it. */}
      <For each={list().map((s) => s.id)} fallback={<p class="quiet">No conversation runs yet.</p>}>
        {(id) => <Show when={sessionById(id)}>{(s) => <Conversation s={s()} />}</Show>}
      </For>
      <form class="orch-row" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        <input value={title()} onInput={(e) => setTitle(e.currentTarget.value)} aria-label="Title" data-testid="orch-new-title" />
        <select value={agent()} onChange={(e) => setAgent(e.currentTarget.value)} aria-label="Agent" data-testid="orch-new-agent">
          <option value="claude">Claude Code</option>
          <For each={(profiles() ?? []).filter((p) => p.id !== "claude")}>{(p) => <option value={p.id}>{p.name}</option>}</For>
        </select>
        <Show when={claudeChosen()}>
          <input
            value={orch.rules.model ?? ""}
            onChange={(e) => setRules({ model: e.currentTarget.value.trim() || undefined })}
            list="orch-models"
            placeholder={offered() || "default model"}
            aria-label="Model"
            data-testid="orch-new-model"
          />
          <datalist id="orch-models">
            <For each={models() ?? []}>{(m) => <option value={m} />}</For>
          </datalist>
          <Show when={orch.rules.modelSource === "corvex"}>
            <span class="quiet small" data-testid="orch-new-source" title="Chosen under Settings › Agents & models">
              from Corvex, paid from your team's balance
            </span>
          </Show>
        </Show>
        <label class="orch-choice">
          <input type="checkbox" checked={ask()} onChange={(e) => setAsk(e.currentTarget.checked)} data-testid="orch-new-ask" /> Ask me before it acts
        </label>
        <button class="small primary" type="submit" data-testid="orch-new-start">Start a conversation</button>
      </form>
      <Show when={error()}>
        <ErrorLine error={error()} place="orchestrator" />
      </Show>
    </section>
  );
}
