// Beside a conversation: the files the agent wrote (view, diff, open) and
// touched (with their turn's review), its long tool results, the pictures and files it touched
// (previews), what the companion recorded of the session, its saved context
// and hand-off packages, its subagents and their
// transcripts, and side questions that do not interrupt the agent.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { SubagentInfo, Transcript } from "../bridge/commands/surface";
import { historyItems } from "./history";
import { Item, type ItemContext } from "./Items";
import { MediaPanel } from "./MediaPanel";
import { PageFrame } from "./AnswerPages";
import type { AnswerPage } from "./answerPage";
import { ActivityPanel, ContextPanel, ToolResults, TouchedFiles } from "./SessionPanels";
import { chatOf } from "./store";
import { artifactDiff, askAside, openArtifact, readArtifact, readSubTranscript, readSubagents, revealTranscript, stopAside, transcriptExists, type At } from "./sessionReads";
import { ErrorLine } from "../ui/ErrorLine";

type Tab = "files" | "results" | "media" | "activity" | "context" | "subagents" | "side";

export function SidePanel(props: { sessionId: string; ctx: ItemContext; transcript: () => Transcript | undefined; onClose: () => void }) {
  const [tab, setTab] = createSignal<Tab>("files");
  return (
    <aside class="chat-side" aria-label="About this conversation" data-testid="chat-side">
      <header class="chat-side-head">
        <div role="tablist" class="chat-side-tabs">
          <For
            each={
              [
                ["files", "Files"],
                ["results", "Tool results"],
                ["media", "Media"],
                ["activity", "Activity"],
                ["context", "Context"],
                ["subagents", "Subagents"],
                ["side", "Ask aside"],
              ] as [Tab, string][]
            }
          >
            {([id, label]) => (
              <button role="tab" aria-selected={tab() === id} class={tab() === id ? "active" : ""} onClick={() => setTab(id)}>
                {label}
              </button>
            )}
          </For>
        </div>
        <button class="icon" aria-label="Close the panel" onClick={props.onClose}>
          ×
        </button>
      </header>
      <div class="chat-side-body">
        <Show when={tab() === "files"}>
          <TranscriptFile sessionId={props.sessionId} ctx={props.ctx} />
          <Files ctx={props.ctx} transcript={props.transcript} />
          <TouchedFiles sessionId={props.sessionId} ctx={props.ctx} agentSessionId={chatOf(props.sessionId).agentSessionId} />
        </Show>
        <Show when={tab() === "results"}>
          <ToolResults sessionId={props.sessionId} ctx={props.ctx} agentSessionId={chatOf(props.sessionId).agentSessionId} />
        </Show>
        <Show when={tab() === "activity"}>
          <ActivityPanel sessionId={props.sessionId} ctx={props.ctx} />
        </Show>
        <Show when={tab() === "context"}>
          <ContextPanel sessionId={props.sessionId} ctx={props.ctx} />
        </Show>
        <Show when={tab() === "media"}>
          <MediaPanel ctx={props.ctx} session={() => chatOf(props.sessionId).agentSessionId ?? undefined} refs={() => props.transcript()?.media ?? []} />
        </Show>
        <Show when={tab() === "subagents"}>
          <Subagents sessionId={props.sessionId} ctx={props.ctx} />
        </Show>
        <Show when={tab() === "side"}>
          <SideQuestion sessionId={props.sessionId} ctx={props.ctx} />
        </Show>
      </div>
    </aside>
  );
}

function atOf(ctx: ItemContext): At {
  return { cwd: ctx.cwd(), host: ctx.host() };
}

// The session's transcript file, when Claude Code keeps one: shown in the
// desktop's file manager.
function TranscriptFile(props: { sessionId: string; ctx: ItemContext }) {
  const chat = chatOf(props.sessionId);
  const [error, setError] = createSignal("");
  const [exists] = createResource(
    () => chat.agentSessionId,
    (id) => transcriptExists(atOf(props.ctx), id),
  );
  const reveal = async () => {
    setError("");
    try {
      await revealTranscript(atOf(props.ctx), chat.agentSessionId!);
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  return (
    <Show when={exists()}>
      <p class="side-transcript">
        <span class="quiet">The conversation's transcript</span>{" "}
        <button class="link" onClick={() => void reveal()}>
          Show the file
        </button>
        <Show when={error()}>
          <span class="error"> {error()}</span>
        </Show>
      </p>
    </Show>
  );
}

function Files(props: { ctx: ItemContext; transcript: () => Transcript | undefined }) {
  const [shown, setShown] = createSignal<{ path: string; kind: "view" | "diff"; text: string; image?: string; page?: AnswerPage } | null>(null);
  const [error, setError] = createSignal("");
  const run = async (f: () => Promise<void>) => {
    setError("");
    try {
      await f();
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  const view = (path: string) =>
    run(async () => {
      setShown({ path, kind: "view", ...(await readArtifact(atOf(props.ctx), path)) });
    });
  const diff = (path: string) =>
    run(async () => {
      setShown({ path, kind: "diff", text: await artifactDiff(atOf(props.ctx), path) });
    });
  const open = (path: string, reveal: boolean) => run(() => openArtifact(atOf(props.ctx), path, reveal));
  return (
    <div>
      <Show when={props.transcript()?.artifacts.length} fallback={<p class="quiet">No files written in this conversation yet.</p>}>
        <ul class="side-list" data-testid="artifacts">
          <For each={props.transcript()!.artifacts}>
            {(a) => (
              <li>
                <span class="side-path" title={a.path}>
                  {a.path.split("/").pop()}
                </span>
                <span class="quiet">
                  {a.action}
                  {a.count > 1 ? ` ×${a.count}` : ""}
                </span>
                <span class="grow" />
                <button class="link" onClick={() => void view(a.path)}>
                  View
                </button>
                <button class="link" onClick={() => void diff(a.path)}>
                  Diff
                </button>
                <button class="link" onClick={() => void open(a.path, false)}>
                  Open
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
      <Show when={shown()}>
        {(s) => (
          <div class="side-view">
            <div class="quiet">
              {s().kind === "diff" ? "Changes to" : "Contents of"} {s().path}
            </div>
            <Show when={s().image} fallback={<Show when={s().page} fallback={<pre class={s().kind === "diff" ? "side-diff" : ""}>{s().text}</pre>}>{(p) => <PageFrame page={p()} />}</Show>}>
              <img src={s().image} alt={s().path} />
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}

function Subagents(props: { sessionId: string; ctx: ItemContext }) {
  const chat = chatOf(props.sessionId);
  const id = () => chat.agentSessionId ?? "";
  const [list] = createResource(id, (sid) => readSubagents(atOf(props.ctx), sid));
  const [open, setOpen] = createSignal<{ agent: SubagentInfo; transcript: Transcript | null } | null>(null);
  const [error, setError] = createSignal("");
  const show = async (agent: SubagentInfo) => {
    setError("");
    try {
      const t = await readSubTranscript(atOf(props.ctx), id(), agent.agent_id);
      setOpen({ agent, transcript: t });
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  return (
    <div>
      <Show when={(list() ?? []).length} fallback={<p class="quiet">{list.loading ? "Looking…" : "No subagents in this conversation."}</p>}>
        <ul class="side-list" data-testid="subagents">
          <For each={list()}>
            {(a) => (
              <li>
                <button class="link" onClick={() => void show(a)}>
                  {a.kind}: {a.description}
                </button>
                <span class="quiet">
                  {a.finished ? "done" : "working"} · {a.steps} steps
                </span>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={error()}>
        <p class="error">{error()}</p>
      </Show>
      <Show when={open()}>
        {(o) => (
          <div class="side-view">
            <div class="quiet">
              {o().agent.kind}: {o().agent.description}
            </div>
            <Show when={o().transcript} fallback={<p class="quiet">Its transcript is not there.</p>}>
              {(t) => <For each={historyItems(t())}>{(item) => <Item item={item} ctx={props.ctx} />}</For>}
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}

let sides = 0;

// Claude Code may mark its answer an error without a word of its own.
export const SIDE_ERROR_UNSAID = "Claude Code ended this side question with an error and gave no reason. Ask again, or ask in other words.";

// A question about the conversation, answered by a fork of it: the agent's
// own turn goes on undisturbed.
export function SideQuestion(props: { sessionId: string; ctx: ItemContext }) {
  const chat = chatOf(props.sessionId);
  const sideId = `side-${props.sessionId}-${++sides}`;
  let turn = 0;
  const [text, setText] = createSignal("");
  const [asked, setAsked] = createSignal<{ q: string; a?: string; error?: string }[]>([]);
  const [busy, setBusy] = createSignal(false);
  let resume: string | null = null;
  const ask = async () => {
    const q = text().trim();
    const sid = resume ?? chat.agentSessionId;
    if (!q || busy() || !sid) return;
    setText("");
    setBusy(true);
    const at = asked().length;
    setAsked([...asked(), { q }]);
    try {
      const a = await askAside({ sideId, turn: ++turn, cwd: props.ctx.cwd(), resumeSid: sid, fork: resume === null, question: q });
      if (a.session_id) resume = a.session_id;
      setAsked(asked().map((x, i) => (i === at ? (a.is_error ? { q, error: a.text.trim() || SIDE_ERROR_UNSAID } : { q, a: a.text }) : x)));
    } catch (e) {
      setAsked(asked().map((x, i) => (i === at ? { q, error: sentenceOf(e) } : x)));
    } finally {
      setBusy(false);
    }
  };
  // The stop names its question: one that lands before the question's
  // process is registered is kept for it natively, not lost.
  const stop = () => stopAside(sideId, turn);
  return (
    <div class="side-question">
      <Show when={chat.agentSessionId} fallback={<p class="quiet">Side questions need the agent's conversation id; it comes with the first turn.</p>}>
        <p class="quiet">Ask about this conversation without interrupting the agent.</p>
        <For each={asked()}>
          {(x) => (
            <div class="side-qa">
              <div class="chat-user-text">{x.q}</div>
              <Show when={x.a !== undefined || x.error} fallback={<p class="quiet">Thinking…</p>}>
                <Show when={x.error} fallback={<pre class="side-answer">{x.a}</pre>}>
                  <p class="error">{x.error}</p>
                </Show>
              </Show>
            </div>
          )}
        </For>
        <div class="chat-composer">
          <textarea
            rows={2}
            value={text()}
            placeholder="Ask a side question"
            onInput={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                void ask();
              }
            }}
          />
          <Show when={busy()} fallback={<button onClick={() => void ask()}>Ask</button>}>
            <button onClick={stop}>Stop</button>
          </Show>
        </div>
      </Show>
    </div>
  );
}
