// A driven session as a conversation: its header (agent, state, mode,
// cancel and stop), the conversation, the messages waiting to be sent, and
// the composer. Reusable by any view that has a session id.
import { OverlapCards } from "../ui/OverlapCards";
import { TurnPills } from "../ui/TurnPills";
import "./chat.css";
import { For, Show, createEffect, createMemo, createResource, createSignal, on, onMount, untrack } from "solid-js";
import { sentenceOf } from "../bridge";
import type { Transcript } from "../bridge/commands/surface";
import { openTab, type TabProps } from "../state/workbench";
import { sessionById, sessionControl } from "../state/sessions";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { cancelTurn, dropHeld, sendPrompt, setMode, stopSession } from "./actions";
import { Conversation, type ConversationApi } from "./Conversation";
import { Item, type ItemContext, agentName, askedQuestions, modeName } from "./Items";
import type { ChatItem, StampedPrompt } from "../state/conversation";
import { joinLive, liveMediaOf, promptsOf, restoredFacts, stampsOfMessages, transcriptAction, turnWords } from "./history";
import { forkBefore, forkOffered, forkable } from "../state/fork";
import { unwrap } from "solid-js/store";
import { SidePanel } from "./SidePanel";
import { readTranscript, readTuiLine } from "./sessionReads";
import { bridges, setUpBridge, bridgeStepText } from "./bridgeSetup";
import { type AttachedFile, checkPaths, joinPath, mentions, saveFiles } from "./attach";
import { chatEnded, chatOf, dispatchLocal } from "./store";
import { agentState, takingIn } from "../state/agentEvents";
import { wasReplayed } from "../state/openAsks";
import { parseAhead, splitBlocks } from "./markdown";

export function ChatTab(props: TabProps<"chat">) {
  return (
    <Show when={props.tab.sessionId} fallback={<p class="quiet">This tab has no session.</p>}>
      {(id) => <ChatView sessionId={id()} />}
    </Show>
  );
}

// Rough heights before an item is measured, so the scroll bar is near right
// and the rows made for a stretch not yet shown are about the rows it needs:
// a guess far under the drawn height made more rows than the view held and
// moved the view as each was measured, which made scrolling a long
// conversation cost more a frame than scrolling a short one, all measured.
function estimate(item: ChatItem): number {
  switch (item.kind) {
    case "answer":
      return item.thought ? 36 : 40 + textLines(item.text) * 20;
    case "tools":
      // A closed step is one line; a group of more has a head line above them.
      return 15 + item.steps.length * 28 + (item.steps.length > 1 ? 23 : 0);
    case "plan":
      return 44 + item.entries.length * 22;
    case "permission":
    case "question":
      return item.state === "open" ? 150 : 32;
    case "user":
      return 30 + Math.ceil(item.text.length / 80) * 20;
    case "media":
      return 220;
    case "turn-end":
      return 18;
    default:
      return 28;
  }
}

// The markdown blocks of whole answers about to come into view, parsed before
// they come (a long one is left to the pacing of its own rows).
const blocksOf = new WeakMap<object, readonly string[]>();
const AHEAD_MAX_CHARS = 20_000;
function answersAhead(items: readonly ChatItem[]): void {
  const blocks: string[] = [];
  for (const item of items) {
    if (item.kind !== "answer" || item.thought || item.streaming || item.text.length > AHEAD_MAX_CHARS) continue;
    let split = blocksOf.get(item);
    if (!split) blocksOf.set(item, (split = splitBlocks(item.text).blocks));
    blocks.push(...split);
  }
  parseAhead(blocks);
}

// The lines an answer's markdown draws at the view's usual width: each line
// of text (a paragraph's, a list item's, a code line), wrapped at about 90
// characters; blank lines and code fences draw none of their own.
export function textLines(text: string): number {
  let n = 0;
  for (let at = 0; at <= text.length; ) {
    let end = text.indexOf("\n", at);
    if (end < 0) end = text.length;
    let from = at;
    while (from < end && (text.charCodeAt(from) === 32 || text.charCodeAt(from) === 9)) from++;
    const len = end - from;
    if (len > 0 && !text.startsWith("```", from) && !text.startsWith("~~~", from)) n += Math.ceil(len / 90);
    at = end + 1;
  }
  return n;
}

export function ChatView(props: { sessionId: string }) {
  const chat = chatOf(props.sessionId);
  const session = () => sessionById(props.sessionId);
  const ended = () => chatEnded(props.sessionId);
  const [restarting, setRestarting] = createSignal(false);
  const restart = async () => {
    const control = sessionControl();
    if (!control || restarting()) return;
    setRestarting(true);
    try {
      await control.restart(props.sessionId);
    } catch (error) {
      toast.error(error);
    } finally {
      setRestarting(false);
    }
  };
  // The stamp of each message the conversation can be forked before: made
  // again when messages or stamps come, from the raw items (a long
  // conversation's items are plain reads here, not tracked ones).
  const stamps = createMemo(() => {
    if (!forkOffered() || !forkable(session()).ok) return new Map<number, StampedPrompt>();
    chat.items.length;
    chat.history.length;
    const prompts = unwrap(chat.prompts);
    const users: { n: number; text: string }[] = [];
    for (const list of [unwrap(chat.history), unwrap(chat.items)]) for (const it of list) if (it.kind === "user") users.push(it);
    return stampsOfMessages(users, prompts);
  });
  const [forking, setForking] = createSignal(false);
  const ctx: ItemContext = {
    chat,
    cwd: () => session()?.cwd ?? "",
    host: () => {
      const h = session()?.host;
      return h && h !== "local" ? h : undefined;
    },
    fork: {
      stamp: (n) => stamps().get(n),
      busy: forking,
      run: (prompt) => {
        setForking(true);
        void forkBefore(props.sessionId, prompt).finally(() => setForking(false));
      },
    },
  };
  let api: ConversationApi | undefined;
  const [side, setSide] = createSignal(false);
  const [transcript, setTranscript] = createSignal<Transcript>();
  // Claude Code keeps a transcript: a resumed session shows what was said
  // before, and the files it wrote. Asked again after each turn with the
  // stamp of the last answer, so an unchanged file costs nothing.
  const agentId = () => chat.agentSessionId ?? (session()?.agentSessionId as string | undefined);
  const loadTranscript = async () => {
    const id = agentId();
    if (!id || (chat.driver && chat.driver !== "claude-stream") || !ctx.cwd()) return;
    try {
      const answer = await readTranscript({ cwd: ctx.cwd(), host: ctx.host() }, id, chat.historyStamp);
      if (!answer || "same" in answer) return;
      setTranscript(answer);
      // Only a session without live items shows the transcript as its past:
      // otherwise the events already brought the same conversation. The
      // cards heard again after a load are no such items: what came before
      // them is the transcript's.
      const onlyReplayed = chat.items.every((it) => (it.kind === "permission" || it.kind === "question") && wasReplayed(props.sessionId, it.requestId));
      const past = onlyReplayed ? transcriptAction(answer) : null;
      if (past) dispatchLocal(props.sessionId, past);
      else {
        // The events brought this run's items; the transcript adds the
        // media they brought, placed after each.
        const media = liveMediaOf(unwrap(chat.items), answer);
        dispatchLocal(props.sessionId, { type: "live-media", stamp: answer.stamp ?? null, prompts: promptsOf(answer), media });
      }
    } catch {
      // No transcript (a new session, another agent): nothing to show.
    }
  };
  onMount(() => {
    void loadTranscript();
  });
  // Read again after each turn: the transcript has grown.
  createEffect(on(() => agentState.sessions[props.sessionId]?.turnsEnded ?? 0, () => void loadTranscript(), { defer: true }));
  // The history, then the live items each followed by the media it brought.
  // A conversation with neither history nor media is shown as it is kept.
  // The history is taken in once each time it is replaced, and the live
  // items are looked through for files only as far as they are new: an
  // item that comes costs the same in a conversation of any length.
  const mediaRows = new Map<number, { key: string; item: ChatItem }>();
  const history = createMemo(() => {
    const h = chat.history;
    return untrack(() => [...h]);
  });
  let scanned = 0;
  let withFiles = false;
  const shownItems = createMemo((): readonly ChatItem[] => {
    const items = chat.items;
    void items.length; // a message with files may have come
    const raw = unwrap(items);
    if (raw.length < scanned) (scanned = 0), (withFiles = false);
    for (; scanned < raw.length; scanned++) {
      const it = raw[scanned]!;
      if (it.kind === "user" && it.files?.length) withFiles = true;
    }
    const live = chat.liveMedia;
    const past = history();
    if (!withFiles && Object.keys(live).length === 0) return past.length ? past.concat(untrack(() => [...items])) : items;
    return joinLive(past, untrack(() => [...items]), raw, unwrap(live), mediaRows);
  });
  // While the session's history is still being taken in, the conversation
  // keeps the rows it shows and lays out what comes, and shows it once all
  // are in: rows made and painted after every slice would hold the page
  // longer than the slice itself.
  const holding = () => takingIn(props.sessionId);
  // The model, context size and an unanswered question the transcript
  // records: a restored chat shows where it stood. A question this run
  // asked itself is its own card.
  const facts = createMemo(() => restoredFacts(transcript()));
  const openAsk = createMemo(() => {
    const asked = facts().asked;
    if (!asked || chat.items.some((it) => it.kind === "question")) return null;
    const qs = askedQuestions({ kind: "question", n: 0, requestId: "", text: "", options: [], questions: asked, state: "open" }).filter((q) => q.question);
    return qs.length ? qs : null;
  });
  const state = createMemo(() => {
    if (ended()) return "ended";
    if (chat.pending === "stop") return "stopping";
    if (chat.pending === "cancel") return "cancelling";
    if (chat.open.length) return "needs you";
    return chat.busy ? "working" : "idle";
  });

  const stop = async () => {
    const ok = await confirm({
      title: "Stop this session?",
      body: "The agent's process ends; the conversation stays here. Messages still waiting are not sent.",
      confirmLabel: "Stop",
      danger: true,
    });
    if (ok) await stopSession(props.sessionId);
  };

  // An agent of the protocol may have a terminal interface of its own that
  // opens the same session: offered only when the agent names its line.
  const [tuiLine] = createResource(
    () => {
      const s = session();
      const id = agentId();
      return s?.kind === "acp" && id ? `${s.agent}\n${id}` : null;
    },
    (key) => {
      const [agent, id] = key.split("\n") as [string, string];
      return readTuiLine(agent, id);
    },
  );
  const [tuiSay, setTuiSay] = createSignal<string | null>(null);
  const continueInTerminal = async () => {
    const line = tuiLine();
    const s = session();
    const start = sessionControl()?.start;
    if (!line || !s || !start) return;
    setTuiSay(null);
    try {
      const t = await start({ agent: "shell", driver: "shell", cwd: ctx.cwd(), ...(s.host ? { host: s.host } : {}), title: `${s.title} · terminal`, command: line });
      openTab({ key: `terminal:${t.id}`, kind: "terminal", title: t.title, sessionId: t.id });
    } catch (e) {
      setTuiSay(sentenceOf(e));
    }
  };

  return (
    <div class="chat" data-testid="chat" data-session={props.sessionId} data-state={state()}>
      <header class="chat-head">
        <h2 class="chat-title">{session()?.title ?? chat.agent ?? "Chat"}</h2>
        <span class="badge">{chat.agent || session()?.agent || "agent"}</span>
        <span class={`chat-state ${state().replace(" ", "-")}`} data-testid="chat-state">
          {state()}
        </span>
        <Show when={facts().model || facts().context}>
          <span class="quiet chat-facts" data-testid="chat-facts">
            <Show when={facts().model}>
              <span data-testid="chat-model">{facts().model}</span>
            </Show>
            <Show when={facts().model && facts().context}> · </Show>
            <Show when={facts().context}>
              <span data-testid="chat-context" title="The context size of the last answer">
                {facts().context} of context
              </span>
            </Show>
          </span>
        </Show>
        <Show when={chat.items.length === 0 && turnWords(transcript(), ended() && session()?.detached !== true)}>
          {(said) => (
            <span class="quiet chat-turn" data-testid="chat-turn">
              {said()}
            </span>
          )}
        </Show>
        <span class="grow" />
        <Show when={chat.modes.length > 0}>
          <label class="chat-mode">
            <span class="quiet">Mode</span>
            <select
              aria-label="Mode"
              data-testid="chat-mode"
              disabled={ended()}
              value={chat.mode ?? ""}
              onChange={(e) => void setMode(props.sessionId, e.currentTarget.value)}
            >
              <Show when={!chat.mode}>
                <option value="">—</option>
              </Show>
              <For each={chat.modes}>{(m) => <option value={m.id} title={m.description ?? ""}>{m.name}</option>}</For>
            </select>
          </label>
        </Show>
        <Show when={!chat.modes.length && chat.mode}>
          <span class="quiet">Mode: {modeName(chat, chat.mode!)}</span>
        </Show>
        <Show when={tuiSay()}>
          <span class="error" role="alert" data-testid="chat-tui-error">
            {tuiSay()}
          </span>
        </Show>
        <Show when={tuiLine.state === "ready" && tuiLine()}>
          <button class="ghost" data-testid="chat-tui" title={tuiLine()!} onClick={() => void continueInTerminal()}>
            Continue in the agent's own terminal
          </button>
        </Show>
        <button class={side() ? "ghost active" : "ghost"} aria-pressed={side()} onClick={() => setSide(!side())}>
          Details
        </button>
        <button
          data-testid="chat-cancel"
          disabled={!chat.busy || ended() || chat.pending !== null}
          title="Refuse what is open and ask the agent to stop this turn"
          onClick={() => void cancelTurn(props.sessionId)}
        >
          Cancel turn
        </button>
        <button data-testid="chat-stop" class="ghost danger-text" disabled={ended() || chat.pending === "stop"} onClick={() => void stop()}>
          Stop
        </button>
      </header>
      <Show when={ended()}>
        <div class="chat-banner" role="status" data-testid="chat-ended">
          <span>{endedText(session()?.exitReason, session()?.detached === true)} It takes no message until it is started again.</span>
          <button class="primary" disabled={restarting()} onClick={() => void restart()}>
            {session()?.detached ? "Attach again" : "Restart"}
          </button>
        </div>
      </Show>
      <Show when={openAsk()}>
        {(qs) => (
          <div class="chat-banner chat-open-ask" role="status" data-testid="chat-open-question">
            <p>{qs().length > 1 ? `${agentName(chat)} asked ${qs().length} questions that have no answer yet:` : `${agentName(chat)} asked a question that has no answer yet:`}</p>
            <For each={qs()}>
              {(q) => (
                <div class="open-ask">
                  <p>
                    <Show when={q.header}>
                      <span class="badge">{q.header}</span>{" "}
                    </Show>
                    <strong>{q.question}</strong>
                  </p>
                  <Show when={q.options.length}>
                    <ul>
                      <For each={q.options}>
                        {(o) => (
                          <li>
                            {o.label}
                            <Show when={o.description}>
                              <span class="quiet"> — {o.description}</span>
                            </Show>
                          </li>
                        )}
                      </For>
                    </ul>
                  </Show>
                </div>
              )}
            </For>
            <p class="quiet">{ended() ? "Start the session again and answer it in a message." : "Answer it in a message below."}</p>
          </div>
        )}
      </Show>
      <div class="chat-cards">
        <OverlapCards sessionId={props.sessionId} />
      </div>
      <Show when={bridges[chat.agent || session()?.agent || ""]}>
        {(b) => (
          <div class={b().error ? "chat-banner warn" : "chat-banner"} role="status" data-testid="chat-bridge">
            <span>
              {b().running ? "Setting up the agent's bridge: " : b().done ? "The agent's bridge is set up. " : "The bridge was not set up. "}
              {b().running || b().done ? bridgeStepText(b().steps[b().steps.length - 1]) : ""}
            </span>
            <Show when={b().error}>
              <span class="error">{b().error}</span>
              <button onClick={() => void setUpBridge(chat.agent || session()!.agent)}>Try again</button>
            </Show>
          </div>
        )}
      </Show>
      <Show when={chat.pending}>
        <div class="chat-banner" role="status" data-testid="chat-pending">
          {chat.pending === "cancel"
            ? "Cancelling: open questions are refused and the agent is asked to stop; waiting for it to end the turn…"
            : "Stopping: nothing more is sent and the agent's process is ended…"}
        </div>
      </Show>
      <div class="chat-main">
      <div class="chat-col">
      <Show
        when={shownItems().length}
        fallback={
          <div class="chat-empty">
            <p>{ended() ? "This session has ended." : "Nothing said yet."}</p>
            <p class="quiet">{ended() ? "Restart it to go on." : "Write below to give the agent its task."}</p>
          </div>
        }
      >
        <Conversation items={shownItems()} hold={holding} render={(item) => <Item item={item} ctx={ctx} />} estimate={estimate} ahead={answersAhead} label="Conversation" ref={(a) => (api = a)} />
      </Show>
      <TurnPills sessionId={props.sessionId} />
      <Composer sessionId={props.sessionId} ctx={ctx} onSent={() => api?.toBottom()} />
      </div>
      <Show when={side()}>
        <SidePanel sessionId={props.sessionId} ctx={ctx} transcript={transcript} onClose={() => setSide(false)} />
      </Show>
      </div>
    </div>
  );
}

function endedText(reason: unknown, detached: boolean): string {
  if (detached) return "Detached: the session keeps running on its host.";
  if (typeof reason !== "string" || !reason) return "This session has ended.";
  return /[.!?]$/.test(reason) ? reason : `This session ended: ${reason}.`;
}

function Composer(props: { sessionId: string; ctx: ItemContext; onSent: () => void }) {
  const chat = chatOf(props.sessionId);
  const ended = () => chatEnded(props.sessionId);
  const [text, setText] = createSignal("");
  const [files, setFiles] = createSignal<AttachedFile[]>([]);
  const [errors, setErrors] = createSignal<string[]>([]);
  const [byPath, setByPath] = createSignal<string | null>(null);
  let area!: HTMLTextAreaElement;
  const add = (more: AttachedFile[], why: string[]) => {
    setFiles([...files(), ...more.filter((f) => !files().some((g) => g.path === f.path))]);
    setErrors(why);
  };
  const send = async () => {
    const t = text().trim();
    if (!t || ended()) return;
    setText("");
    // Files the message mentions ("@src/a.ts") go with it when they exist.
    const mentioned = await checkPaths(
      mentions(t).map((m) => joinPath(props.ctx.cwd(), m)),
      !!props.ctx.host(),
    );
    const paths = [...files(), ...mentioned.files].map((f) => f.path);
    setFiles([]);
    setErrors([]);
    props.onSent();
    await sendPrompt(props.sessionId, t, [...new Set(paths)]);
  };
  const onPaste = (e: ClipboardEvent) => {
    const list = Array.from(e.clipboardData?.files ?? []);
    if (!list.length) return;
    e.preventDefault();
    void saveFiles(list).then(({ saved, errors: why }) => add(saved, why));
  };
  const onDrop = (e: DragEvent) => {
    const list = Array.from(e.dataTransfer?.files ?? []);
    if (!list.length) return;
    e.preventDefault();
    void saveFiles(list).then(({ saved, errors: why }) => add(saved, why));
  };
  const attachPath = async () => {
    const p = byPath()?.trim();
    if (!p) return;
    const { files: found, errors: why } = await checkPaths([joinPath(props.ctx.cwd(), p)], !!props.ctx.host());
    add(found, why);
    if (!why.length) setByPath(null);
  };
  const hints = createMemo(() => {
    const t = text();
    if (!t.startsWith("/") || t.includes(" ")) return [];
    return chat.commands.filter((c) => c.startsWith(t)).slice(0, 8);
  });
  return (
    <div class="chat-bottom">
      <Show when={chat.queue.length}>
        <ul class="chat-queue" data-testid="chat-queue" aria-label="Waiting to be sent">
          <For each={chat.queue}>
            {(q, i) => (
              <li data-state={q.state}>
                <span class="queue-text">{q.text}</span>
                <span class="quiet">
                  {q.state === "held" ? "sent when this turn ends" : q.state === "queued" ? "waits for the current turn" : "sending…"}
                </span>
                <Show when={q.state === "held"}>
                  <button class="icon" aria-label="Do not send" onClick={() => dropHeld(props.sessionId, i())}>
                    ×
                  </button>
                </Show>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={hints().length}>
        <div class="chat-hints">
          <For each={hints()}>
            {(h) => (
              <button class="ghost" onClick={() => (setText(`${h} `), area.focus())}>
                {h}
              </button>
            )}
          </For>
        </div>
      </Show>
      <Show when={files().length || errors().length || byPath() !== null}>
        <div class="chat-attached" data-testid="chat-attached">
          <For each={files()}>
            {(f) => (
              <span class="chip" title={f.path}>
                {f.image ? "🖼 " : ""}
                {f.name}
                <button class="icon" aria-label={`Remove ${f.name}`} onClick={() => setFiles(files().filter((g) => g !== f))}>
                  ×
                </button>
              </span>
            )}
          </For>
          <Show when={byPath() !== null}>
            <input
              class="attach-path"
              aria-label="Path of a file to attach"
              placeholder="path/to/file (from the session's folder)"
              value={byPath() ?? ""}
              onInput={(e) => setByPath(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void attachPath();
                } else if (e.key === "Escape") setByPath(null);
              }}
            />
          </Show>
          <For each={errors()}>{(m) => <span class="error">{m}</span>}</For>
        </div>
      </Show>
      <div class="chat-composer" onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
        <textarea
          onPaste={onPaste}
          ref={area}
          data-testid="chat-input"
          rows={Math.min(8, Math.max(2, text().split("\n").length))}
          placeholder={ended() ? "The session has ended." : chat.busy ? "Write the next message; it is sent after this turn" : "Message the agent (Enter sends, Shift+Enter for a new line)"}
          disabled={ended()}
          value={text()}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            } else if (e.key === "Escape" && chat.busy && !chat.pending) {
              e.preventDefault();
              void cancelTurn(props.sessionId);
            }
          }}
        />
        <button class="ghost" title="Attach a file by its path (or paste or drop one)" disabled={ended()} onClick={() => setByPath(byPath() === null ? "" : null)}>
          Attach
        </button>
        <button class="primary" data-testid="chat-send" disabled={!text().trim() || ended()} onClick={() => void send()}>
          {chat.busy ? "Queue" : "Send"}
        </button>
      </div>
    </div>
  );
}
