// How each kind of conversation item looks.
import { For, Index, Match, Show, Switch, createEffect, createMemo, createRenderEffect, createResource, createSelector, createSignal, untrack } from "solid-js";
import { sentenceOf } from "../bridge";
import { openSettings } from "../state/route";
import { Card } from "../ui/Card";
import { disclosure } from "../ui/disclosure";
import { confirm } from "../ui/dialog";
import { respond } from "./actions";
import { auto, dueOf, forget, questionKey, remember } from "./autoAnswer";
import { AnswerPages } from "./AnswerPages";
import { linkTarget, openLink, shownTarget } from "./linkTarget";
import { readToolResult } from "./sessionReads";
import { type Blocks, paced, splitBlocks } from "./markdown";
import { MediaStrip } from "./MessageMedia";
import { openTurnReview } from "./store";
import type { ChatItem, ChatState, StampedPrompt, ToolStep } from "../state/conversation";
import type { ItemContext } from "./itemContext";
import { ErrorLine } from "../ui/ErrorLine";
import { HiddenWarning, Shown, ShownBlock } from "../ui/Shown";
import { hasHidden, shownText } from "../state/shownText";
import { type RowsState, ToolRows } from "../ui/ToolRows";
import { orchestratorTool } from "../state/callRows";
import { UNSAID, optionShown, saidRows, saysNothing } from "./acpAsk";
import type { PermOption } from "../bridge";
import { allowedOnCard, callFacts, gateAnswer } from "../ui/callFacts";
import { firstChars } from "../state/text";
import { grantLines } from "./grants";

type Of<K extends ChatItem["kind"]> = Extract<ChatItem, { kind: K }>;

export type { ItemContext } from "./itemContext";

export function Item(props: { item: ChatItem; ctx: ItemContext }) {
  return (
    <Switch>
      <Match when={props.item.kind === "user" && (props.item as Of<"user">)}>{(i) => <UserMessage item={i()} ctx={props.ctx} />}</Match>
      <Match when={props.item.kind === "answer" && (props.item as Of<"answer">)}>
        {(i) => <Answer item={i()} ctx={props.ctx} />}
      </Match>
      <Match when={props.item.kind === "tools" && (props.item as Of<"tools">)}>
        {(i) => <ToolGroup item={i()} ctx={props.ctx} />}
      </Match>
      <Match when={props.item.kind === "plan" && (props.item as Of<"plan">)}>{(i) => <Plan item={i()} />}</Match>
      <Match when={props.item.kind === "permission" && (props.item as Of<"permission">)}>
        {(i) => <PermissionCard item={i()} ctx={props.ctx} />}
      </Match>
      <Match when={props.item.kind === "question" && (props.item as Of<"question">)}>
        {(i) => <QuestionCard item={i()} ctx={props.ctx} />}
      </Match>
      <Match when={props.item.kind === "notice" && (props.item as Of<"notice">)}>
        {(i) => (
          <p class="chat-notice" data-kind={i().notice}>
            {i().text}
          </p>
        )}
      </Match>
      <Match when={props.item.kind === "limit" && (props.item as Of<"limit">)}>
        {(i) => (
          <div class="chat-banner warn" role="status">
            <strong>Usage limit</strong> <span>{i().text}</span>
          </div>
        )}
      </Match>
      <Match when={props.item.kind === "access" && (props.item as Of<"access">)}>
        {(i) => (
          <div class="chat-banner warn" role="status">
            <strong>{i().reason === "billing" ? "Billing" : "Signed out"}</strong> <span>{i().text}</span>
            <button onClick={() => openSettings("access")}>{i().reason === "billing" ? "Open Settings" : "Sign in"}</button>
          </div>
        )}
      </Match>
      <Match when={props.item.kind === "error" && (props.item as Of<"error">)}>
        {(i) => <ErrorLine error={i().text} place="orchestrator" class="chat-error" />}
      </Match>
      <Match when={props.item.kind === "mode" && (props.item as Of<"mode">)}>
        {(i) => <p class="chat-notice">Mode: {modeName(props.ctx.chat, i().mode)}</p>}
      </Match>
      <Match when={props.item.kind === "turn-end" && (props.item as Of<"turn-end">)}>{(i) => <TurnEnd item={i()} ctx={props.ctx} />}</Match>
      <Match when={props.item.kind === "media" && (props.item as Of<"media">)}>{(i) => <MediaStrip files={i().files} mine={!!i().mine} ctx={props.ctx} />}</Match>
      <Match when={props.item.kind === "exit" && (props.item as Of<"exit">)}>
        {(i) => <p class="chat-notice ended">The session ended{i().reason ? ` (${i().reason})` : ""}.</p>}
      </Match>
    </Switch>
  );
}

// The agent's name as a sentence starts with it.
export function agentName(chat: ChatState): string {
  const a = chat.agent || "the agent";
  return a.charAt(0).toUpperCase() + a.slice(1);
}

export function modeName(chat: ChatState, id: string): string {
  return chat.modes.find((m) => m.id === id)?.name ?? id;
}

function UserMessage(props: { item: Of<"user">; ctx: ItemContext }) {
  const stamp = () => props.ctx.fork?.stamp(props.item.n);
  return (
    <div class="chat-user">
      <Show when={props.item.brief}>
        <details class="chat-brief" ref={disclosure}>
          <summary>With the session's brief</summary>
          <pre>{props.item.brief}</pre>
        </details>
      </Show>
      <div class="chat-user-text" data-testid="chat-user">
        {props.item.text}
      </div>
      {/* Shown on hover and on focus: in the tab order all the time. */}
      <Show when={stamp()}>
        {(p) => (
          <div class="msg-actions">
            <button
              class="ghost small"
              data-testid="fork-message"
              disabled={props.ctx.fork!.busy()}
              title="Start a new session with the conversation up to just before this message"
              aria-label="Fork the conversation before this message"
              onClick={() => props.ctx.fork!.run(p())}
            >
              Fork
            </button>
          </div>
        )}
      </Show>
    </div>
  );
}

// Links in an answer open outside the page, through the app; a file outside
// the session's folder only once the person says so.
async function openLinks(e: MouseEvent, ctx: ItemContext) {
  const a = (e.target as HTMLElement).closest("a");
  if (!a) return;
  e.preventDefault();
  const target = a.getAttribute("href");
  if (!target) return;
  const where = linkTarget(target, ctx.cwd());
  if (hasHidden(target)) {
    // Never opened unasked: its marks are shown and the person decides.
    const yes = await confirm({
      title: "Open a link with hidden characters?",
      body: [`The answer links to ${shownText(shownTarget(where))}.`, "Its target holds hidden or reordering characters, shown here as their code points."],
      confirmLabel: "Open",
    });
    if (!yes) return;
  } else if (where.kind === "path" && !where.inside) {
    const yes = await confirm({
      title: "Open a file outside the session's folder?",
      body: [`The answer links to ${where.path}.`, `The session's folder is ${ctx.cwd() || "not known"}.`],
      confirmLabel: "Open",
    });
    if (!yes) return;
  }
  openLink(target, ctx.cwd(), ctx.host()).catch((error: unknown) =>
    a.setAttribute("title", sentenceOf(error)),
  );
}

// The target of the link under the pointer or in focus, shown before it opens:
// a link's text may say anything about where it goes.
function linkUnder(e: Event, cwd: string): string | null {
  const a = (e.target as HTMLElement | null)?.closest?.("a");
  const href = a?.getAttribute("href");
  return href ? shownText(shownTarget(linkTarget(href, cwd))) : null;
}

// A picture in an answer is the agent's, not the app's: each sits in a frame
// that says so, no taller than a card, so none can pass for one of the
// app's cards or stand between a card's title and its buttons.
export const AGENT_IMAGE = "Image from the agent";

export function frameImages(root: HTMLElement): void {
  for (const media of Array.from(root.querySelectorAll("img, svg, video, canvas, picture"))) {
    if (media.closest(".agent-image") || (media instanceof SVGElement && media.ownerSVGElement)) continue;
    if (media.parentElement?.closest("picture, svg")) continue;
    const frame = document.createElement("span");
    frame.className = "agent-image";
    frame.setAttribute("data-testid", "agent-image");
    const from = document.createElement("span");
    from.className = "agent-image-from";
    from.textContent = AGENT_IMAGE;
    media.replaceWith(frame);
    frame.append(from, media);
  }
}

// One block of an answer: rendered now when its turn in the parsing budget
// allows, else shown as its text until it is parsed.
function MarkdownBlock(props: { text: string; now: boolean }) {
  const [html, setHtml] = createSignal<string | null>(null);
  // Made again only when its own text changes: whether it is the streamed
  // block depends on the block count, which changes with every block that
  // comes, and would make every block of a long answer look itself up again.
  createRenderEffect(() => {
    const text = props.text;
    const now = untrack(() => props.now);
    setHtml(paced.render(text, (h) => props.text === text && setHtml(h), now));
  });
  // Diagrams are drawn once the block is whole: a block still streaming may
  // hold half a diagram.
  const drawn = (el: HTMLDivElement) => {
    createEffect(() => {
      if (html() === null) return;
      frameImages(el);
      if (props.now || !/\blanguage-mermaid\b/.test(html()!)) return;
      // A diagram that cannot be drawn stays as its text.
      import("../ui/diagrams")
        .then((d) => d.drawDiagrams(el))
        .then(() => frameImages(el))
        .catch(() => {});
    });
  };
  return (
    <Show when={html() !== null} fallback={<div class="md-block md-pending">{props.text}</div>}>
      <div class="md-block outside-markup" ref={drawn} innerHTML={html()!} />
    </Show>
  );
}

// An answer's blocks go in runs of this many, each run an element of its
// own: a piece streamed into a long answer then lays out its last run, not
// every block before it (a 200 KB answer's frames had grown from 25 to 60 ms
// by its end).
export const RUN = 32;

// `blocks` in runs of `size`; a run whose blocks are all unchanged is the same
// array as before, so its element is left as it was.
export function runsOf(blocks: readonly string[], before: readonly string[][] = [], size = RUN): string[][] {
  const out: string[][] = [];
  for (let at = 0, r = 0; at < blocks.length; at += size, r++) {
    const end = Math.min(at + size, blocks.length);
    const old = before[r];
    out.push(old && old.length === end - at && old.every((b, k) => b === blocks[at + k]) ? old : blocks.slice(at, end));
  }
  return out;
}

function Answer(props: { item: Of<"answer">; ctx: ItemContext }) {
  let prev: Blocks | undefined;
  const blocks = createMemo(() => {
    prev = splitBlocks(props.item.text, prev);
    return prev.blocks;
  });
  const runs = createMemo<string[][]>((before) => runsOf(blocks(), before), []);
  // The block being streamed, told only to the block that becomes it and the
  // one that stops being it: read as "the last index" in every block, each
  // piece of a long answer re-ran every block's effects.
  const isNow = createSelector(() => (props.item.streaming ? blocks().length - 1 : -1));
  const [hovered, setHovered] = createSignal<string | null>(null);
  const look = (e: Event) => setHovered(linkUnder(e, props.ctx.cwd()));
  const body = (
    <div
      class="chat-md"
      onClick={(e) => void openLinks(e, props.ctx)}
      onMouseOver={look}
      onFocusIn={look}
      onMouseLeave={() => setHovered(null)}
      onFocusOut={() => setHovered(null)}
    >
      {/* Index keeps each run's and block's element while its text stays the same. */}
      <Index each={runs()}>
        {(run, r) => (
          <div class="md-run">
            <Index each={run()}>{(block, k) => <MarkdownBlock text={block()} now={isNow(r * RUN + k)} />}</Index>
          </div>
        )}
      </Index>
      {/* Pages are offered once the answer is whole. */}
      <Show when={!props.item.streaming}>
        <AnswerPages text={props.item.text} folder={props.ctx.cwd()} />
      </Show>
      <Show when={hovered()}>
        {(target) => (
          <div class="link-status" role="status" data-testid="link-target">
            <span class="link-status-target">{target()}</span>
          </div>
        )}
      </Show>
    </div>
  );
  return (
    <Show when={props.item.thought} fallback={<div class={props.item.streaming ? "chat-answer streaming" : "chat-answer"} data-testid="chat-answer">{body}</div>}>
      <details class="chat-thought" ref={disclosure}>
        <summary>Thinking</summary>
        <div class="chat-thought-text">{props.item.text}</div>
      </details>
    </Show>
  );
}

const FOLD_LINES = 12;
const FOLD_CHARS = 1500;

// The one line that says what a step does.
export function stepSummary(step: ToolStep): string {
  if (step.subagent) return `${step.subagent.type}: ${step.subagent.description}`;
  if (step.title) return step.title;
  const o = step.input && typeof step.input === "object" ? (step.input as Record<string, unknown>) : {};
  for (const k of ["command", "cmd", "file_path", "notebook_path", "path", "url", "pattern", "query", "description"]) {
    if (typeof o[k] === "string" && o[k]) return o[k] as string;
  }
  return "";
}

function FoldedText(props: { text: string; testid?: string }) {
  const [all, setAll] = createSignal(false);
  const lines = createMemo(() => props.text.split("\n"));
  const big = () => lines().length > FOLD_LINES || props.text.length > FOLD_CHARS;
  const shown = () => (all() || !big() ? props.text : firstChars(lines().slice(0, FOLD_LINES).join("\n"), FOLD_CHARS));
  return (
    <div class="chat-fold" data-testid={props.testid}>
      <pre>
        <Shown text={shown()} lines code />
      </pre>
      <Show when={big()}>
        <button class="link" onClick={() => setAll(!all())}>
          {all() ? "Show less" : `Show all ${lines().length} lines`}
        </button>
      </Show>
    </div>
  );
}

function ToolGroup(props: { item: Of<"tools">; ctx: ItemContext }) {
  const running = () => props.item.steps.filter((s) => s.state === "running").length;
  const failed = () => props.item.steps.filter((s) => s.state === "failed" || s.state === "denied").length;
  return (
    <div class="chat-tools" data-testid="chat-tools">
      <Show when={props.item.steps.length > 1}>
        <div class="chat-tools-head quiet">
          {props.item.steps.length} steps
          <Show when={running()}> · {running()} running</Show>
          <Show when={failed()}> · {failed()} failed</Show>
        </div>
      </Show>
      <For each={props.item.steps}>{(step) => <Step step={step} ctx={props.ctx} />}</For>
    </div>
  );
}

function Step(props: { step: ToolStep; ctx: ItemContext }) {
  const [full, setFull] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const cut = () => !!props.step.output && props.step.output.endsWith("…");
  // A result cut on the way here is read whole from the session's records.
  const readFull = async () => {
    setError("");
    const got = await readToolResult({ cwd: props.ctx.cwd(), host: props.ctx.host() }, props.ctx.chat.agentSessionId ?? props.ctx.chat.sessionId, props.step.id ?? "");
    if ("error" in got) setError(got.error);
    else setFull(got.truncated ? `${got.text}\n…` : got.text);
  };
  const terminal = () => {
    const id = props.step.terminals?.[props.step.terminals.length - 1];
    return id ? props.ctx.chat.terminals[id] : undefined;
  };
  return (
    <details class={`chat-step ${props.step.state}`} ref={disclosure} data-testid="chat-step" data-state={props.step.state}>
      <summary>
        <span class="step-icon" aria-hidden="true">
          {props.step.state === "running" ? "◌" : props.step.state === "ok" ? "✓" : props.step.state === "denied" ? "⊘" : "✗"}
        </span>
        <span class="step-name">{props.step.subagent ? "Subagent" : props.step.name}</span>
        <span class="step-summary"><Shown text={stepSummary(props.step)} code /></span>
      </summary>
      <div class="step-body">
        <Show
          when={
            props.step.input !== null &&
            props.step.input !== undefined &&
            !(typeof props.step.input === "object" && Object.keys(props.step.input as object).length === 0)
          }
        >
          <div class="quiet step-label">Input</div>
          <FoldedText text={JSON.stringify(props.step.input, null, 2)} />
        </Show>
        <Show when={props.step.output}>
          <div class="quiet step-label">Result</div>
          <FoldedText text={full() ?? props.step.output!} testid="step-output" />
          <Show when={cut() && full() === null && props.step.id}>
            <button class="link" onClick={() => void readFull()}>
              Show the whole result
            </button>
          </Show>
          <Show when={error()}>
            <p class="error">{error()}</p>
          </Show>
        </Show>
        <Show when={terminal()}>
          {(t) => (
            <>
              <div class="quiet step-label">
                Terminal{t().exited ? ` · exited ${t().exitCode ?? ""}` : " · running"}
              </div>
              <FoldedText text={t().output} testid="step-terminal" />
            </>
          )}
        </Show>
      </div>
    </details>
  );
}

const PLAN_ICON: Record<string, string> = { completed: "●", in_progress: "◐", pending: "○" };

function Plan(props: { item: Of<"plan"> }) {
  const done = () => props.item.entries.filter((e) => e.status === "completed").length;
  return (
    <div class="chat-plan" data-testid="chat-plan">
      <div class="chat-plan-head">
        Plan <span class="quiet">{done()} of {props.item.entries.length} done</span>
      </div>
      <ol>
        <For each={props.item.entries}>
          {(e) => (
            <li class={`plan-${e.status}`} data-status={e.status}>
              <span class="plan-icon" aria-hidden="true">
                {PLAN_ICON[e.status] ?? "○"}
              </span>
              {e.content}
              <Show when={e.priority}>
                <span class="badge">{e.priority}</span>
              </Show>
            </li>
          )}
        </For>
      </ol>
    </div>
  );
}

// 1234567 → "1,234,567", whatever the page's locale.
export function grouped(n: number): string {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

const TOUCHED_SHOWN = 8;

function TurnEnd(props: { item: Of<"turn-end">; ctx: ItemContext }) {
  const reason = () => {
    const r = props.item.stopReason;
    if (!r || r === "end_turn") return "";
    if (r === "cancelled") return "Turn cancelled";
    if (r === "max_tokens") return "Stopped: the answer reached its length limit";
    if (r === "limit") return "Stopped at the usage limit";
    if (r === "access") return "Stopped: the agent could not use its provider";
    if (r === "error") return "The turn failed";
    return `Stopped: ${r}`;
  };
  const usage = () => {
    const u = props.item.usage;
    if (!u) return "";
    const parts: string[] = [];
    if (u.input !== undefined) parts.push(`${grouped(u.input)} in`);
    if (u.output !== undefined) parts.push(`${grouped(u.output)} out`);
    if (u.total !== undefined && !parts.length) parts.push(`${grouped(u.total)} tokens`);
    if (u.cost !== undefined) parts.push(`$${u.cost.toFixed(4)}`);
    return parts.join(" · ");
  };
  // The files the turn touched, each opening the turn's review at that file.
  const review = () => (props.item.review?.touched.length ? props.item.review : undefined);
  return (
    <div class="chat-turn-end" data-testid="chat-turn-end" data-stop={props.item.stopReason ?? ""}>
      <span>{reason()}</span>
      <Show when={review()}>
        {(r) => (
          <span class="turn-files" data-testid="turn-files">
            <button class="link" onClick={() => openTurnReview(props.ctx.chat.sessionId, r().turn)}>
              Review turn {r().turn}
            </button>
            <For each={r().touched.slice(0, TOUCHED_SHOWN)}>
              {(path) => (
                <button
                  class="link side-path"
                  title={`Review ${shownText(path)} in turn ${r().turn}`}
                  data-path={path}
                  onClick={() => openTurnReview(props.ctx.chat.sessionId, r().turn, path)}
                >
                  <Shown text={path.split("/").pop() ?? ""} code />
                </button>
              )}
            </For>
            <Show when={r().touched.length > TOUCHED_SHOWN}>
              <span class="quiet">and {r().touched.length - TOUCHED_SHOWN} more</span>
            </Show>
          </span>
        )}
      </Show>
      <span class="quiet">{usage()}</span>
    </div>
  );
}

// A card that appears while the person writes does not take the keyboard:
// the Enter meant for their message must not answer it.
function typing(): boolean {
  const a = document.activeElement;
  return a instanceof HTMLTextAreaElement || a instanceof HTMLInputElement || a instanceof HTMLSelectElement;
}

const CARD_DONE: Record<string, string> = {
  withdrawn: "The agent no longer waits for this answer.",
  cancelled: "Refused: the person stopped the turn.",
  expired: "No longer asked.",
};

// Where the keys go once the chat's last card is answered.
const composerOf = (sessionId: string) => document.querySelector<HTMLElement>(`[data-session="${CSS.escape(sessionId)}"] [data-testid=chat-input]`);

function PermissionCard(props: { item: Of<"permission">; ctx: ItemContext }) {
  const [error, setError] = createSignal("");
  const [rows, setRows] = createSignal<RowsState | undefined>();
  const [detailWhole, setDetailWhole] = createSignal(true);
  const allow = () => props.item.options.find((o) => o.kind === "allow_once") ?? props.item.options.find((o) => o.kind.startsWith("allow"));
  const deny = () => props.item.options.find((o) => o.kind === "reject_once") ?? props.item.options.find((o) => o.kind.startsWith("reject"));
  // An ACP agent's options read as their kind; the app's own keep their labels.
  const shownOf = (o: PermOption) => (props.item.agentOptions ? optionShown(o) : { label: o.label, known: true });
  const labelOf = (o: PermOption | undefined, fallback: string) => (o ? shownOf(o).label : fallback);
  const answeredAs = (o: PermOption) => {
    const s = shownOf(o);
    return s.said ? `${s.label} (the agent’s “${shownText(s.said)}”)` : s.label;
  };
  // Anything that is not a refusal allows something: held while the rest is unseen.
  const allows = (o: PermOption) => !o.kind.startsWith("reject");
  // A call with a member its tool does not take can only be denied.
  const refused = () => !!rows()?.drawn.unknown.length;
  const others = () => props.item.options.filter((o) => o !== allow() && o !== deny() && !(refused() && allows(o)));
  // "Always allow" sends Claude Code's suggestions back: the card says what each grants.
  const always = () => props.item.options.find((o) => o.kind === "allow_always");
  const grants = createMemo(() => grantLines(props.item.suggestions));
  // Drawn from the call's own input; the one-line detail is only for a
  // request that carries none.
  const hasInput = () => props.item.input !== null && props.item.input !== undefined;
  const said = () => saidRows(props.item.said);
  const unsaid = () => !!props.item.agentOptions && saysNothing(props.item.said, props.item.input);
  const held = () => (!(rows()?.whole ?? true) || !detailWhole() ? "Show the rest of what it runs first." : undefined);
  // An Orchestrator's own tool asked through Claude Code: the card also says
  // what the call comes to, and once allowed with all of that shown, the page
  // does not ask a second time for that very call.
  const orchTool = () => (props.item.tool.startsWith("mcp__cloud__") ? orchestratorTool(props.item.tool) : undefined);
  // The Orchestrator's approval card names what its call acts on, as its card in the Orchestrator's view does.
  const factsTool = () => orchTool() ?? (props.item.gate ? orchestratorTool(props.item.tool) : undefined);
  const [facts] = createResource(factsTool, (t) => callFacts(t, props.item.input));
  const answer = async (o: PermOption) => {
    setError("");
    if (o.id === always()?.id && grants().some((g) => g.bypass)) {
      const yes = await confirm({
        title: "Switch to bypassing permissions?",
        body: [
          `“${answeredAs(o)}” also switches this conversation to bypassing permissions.`,
          "From then on every tool, commands and file changes included, runs without asking you.",
        ],
        confirmLabel: "Switch and allow",
        danger: true,
      });
      if (!yes) return;
    }
    // The Orchestrator's approval card: answered as in its other views,
    // carrying the target this copy showed.
    const gated = gateAnswer();
    if (props.item.gate && gated && (o.id === "allow" || o.id === "deny")) {
      const f = facts();
      const why = await gated(props.ctx.chat.sessionId, props.item.requestId, o.id, { ...(f?.shown !== undefined ? { shown: f.shown } : {}), whole: !!f?.complete });
      if (why !== undefined) setError(why);
      return;
    }
    let undo = () => {};
    const t = orchTool();
    if (t && (o.id === allow()?.id || o.id === always()?.id) && facts()?.complete) undo = allowedOnCard(props.ctx.chat.sessionId, t, props.item.input, facts()!.shown);
    try {
      await respond(props.ctx.chat.sessionId, props.item.requestId, o.id, answeredAs(o), props.item.toolId, props.item.agentOptions ? o.kind.startsWith("reject") : undefined);
    } catch (e) {
      undo();
      setError(sentenceOf(e));
    }
  };
  const note = (o: PermOption | undefined) => (o ? shownOf(o).said : undefined);
  return (
    <Show
      when={props.item.state === "open"}
      fallback={
        <div class="chat-card-done" data-testid="permission-done" data-state={props.item.state}>
          <span class="quiet">{props.item.tool}</span> <code><Shown text={props.item.detail} code /></code> —{" "}
          {props.item.state === "answered" ? props.item.answer : CARD_DONE[props.item.state]}
        </div>
      }
    >
      <Card
        title={`${agentName(props.ctx.chat)} wants to use ${shownText(props.item.tool)}`}
        testid="permission-card"
        autofocus={!typing()}
        focusAfter={() => composerOf(props.ctx.chat.sessionId)}
        allowLabel={labelOf(allow(), "Allow")}
        denyLabel={labelOf(deny(), "Deny")}
        {...(note(allow()) ? { allowSaid: note(allow())! } : {})}
        {...(note(deny()) ? { denySaid: note(deny())! } : {})}
        {...(allow() && !refused() ? { onAllow: () => answer(allow()!) } : {})}
        {...(deny() ? { onDeny: () => answer(deny()!) } : {})}
        {...(held() ? { holdAllow: held()! } : {})}
        error={error()}
        extra={
          <For each={others()}>
            {(o) => (
              <button
                disabled={!!held() && allows(o)}
                data-testid="card-option"
                data-kind={o.kind}
                onClick={() => !(held() && allows(o)) && void answer(o)}
              >
                {shownOf(o).label}
                <Show when={shownOf(o).said}>
                  {(s) => <span class="card-option-said"> the agent’s “<Shown text={s()} />”</span>}
                </Show>
              </button>
            )}
          </For>
        }
      >
        <Show when={unsaid()}>
          <p class="shown-warning" role="alert" data-testid="unsaid-warning">
            {UNSAID}
          </p>
        </Show>
        <Show
          when={hasInput()}
          fallback={
            <Show when={props.item.detail}>
              <HiddenWarning when={hasHidden(props.item.detail, { lines: true })} />
              <ShownBlock text={props.item.detail} testid="card-detail" onWhole={setDetailWhole} />
            </Show>
          }
        >
          <ToolRows tool={props.item.tool} input={props.item.input} extra={[...said(), ...(facts()?.rows ?? [])]} onState={setRows} />
        </Show>
        <Show when={always() && grants().length > 0}>
          <div class="card-grants" data-testid="always-grants">
            <p class="quiet">“{labelOf(always(), "Always allow")}” also grants:</p>
            <ul>
              <For each={grants()}>
                {(g) => (
                  <li data-bypass={g.bypass ? "yes" : undefined}>
                    <Shown text={g.text} />
                  </li>
                )}
              </For>
            </ul>
          </div>
        </Show>
        <p class="quiet card-keys">
          <Show when={!refused()} fallback={<><kbd>Esc</kbd> {labelOf(deny(), "Deny")}</>}>
            <kbd>Enter</kbd> {labelOf(allow(), "Allow")} · <kbd>Esc</kbd> {labelOf(deny(), "Deny")}
          </Show>
        </p>
      </Card>
    </Show>
  );
}

interface AskedQuestion {
  question: string;
  header?: string;
  options: { label: string; description?: string }[];
  multiSelect: boolean;
}

// The questions of a question event: the agent's structured form when it
// gave one, else its one text and options.
export function askedQuestions(item: Of<"question">): AskedQuestion[] {
  if (Array.isArray(item.questions) && item.questions.length > 0) {
    const out: AskedQuestion[] = [];
    for (const q of item.questions as Record<string, unknown>[]) {
      if (!q || typeof q !== "object") continue;
      const options = Array.isArray(q.options)
        ? (q.options as Record<string, unknown>[]).map((o) => ({
            label: typeof o?.label === "string" ? o.label : "",
            ...(typeof o?.description === "string" ? { description: o.description } : {}),
          }))
        : [];
      out.push({
        question: typeof q.question === "string" ? q.question : "",
        ...(typeof q.header === "string" ? { header: q.header } : {}),
        options,
        multiSelect: q.multiSelect === true,
      });
    }
    if (out.length) return out;
  }
  return [{ question: item.text, options: item.options.map((label) => ({ label })), multiSelect: false }];
}

// What goes back as the answer: one text for one question; for several, an
// object from each question to its answer (the form Claude Code takes).
export function answerText(questions: AskedQuestion[], answers: string[]): string {
  if (questions.length === 1) return answers[0] ?? "";
  const out: Record<string, string> = {};
  questions.forEach((q, i) => (out[q.question] = answers[i] ?? ""));
  return JSON.stringify(out);
}

function QuestionCard(props: { item: Of<"question">; ctx: ItemContext }) {
  const questions = createMemo(() => askedQuestions(props.item));
  const [answers, setAnswers] = createSignal<string[]>([]);
  const [free, setFree] = createSignal<string[]>([]);
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const setAt = (list: string[], i: number, v: string) => {
    const next = list.slice();
    next[i] = v;
    return next;
  };
  const value = (i: number) => (free()[i]?.trim() ? free()[i]!.trim() : answers()[i] ?? "");
  const complete = () => questions().every((_, i) => value(i) !== "");
  const [keep, setKeep] = createSignal(false);
  const key = () => questionKey(props.item.text, props.item.options);
  const due = () => dueOf(props.ctx.chat.sessionId, props.item.requestId);
  const send = async (text: string, label: string) => {
    if (busy()) return;
    setBusy(true);
    setError("");
    try {
      if (keep() && text) await remember({ key: key(), question: props.item.text, answer: text, label });
      await respond(props.ctx.chat.sessionId, props.item.requestId, text, label);
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = () => {
    const vals = questions().map((_, i) => value(i));
    void send(answerText(questions(), vals), vals.join("; "));
  };
  const pick = (i: number, q: AskedQuestion, label: string) => {
    if (q.multiSelect) {
      const chosen = new Set((answers()[i] ?? "").split(", ").filter(Boolean));
      if (chosen.has(label)) chosen.delete(label);
      else chosen.add(label);
      setAnswers(setAt(answers(), i, [...chosen].join(", ")));
    } else if (questions().length === 1) {
      void send(label, label);
    } else {
      setAnswers(setAt(answers(), i, label));
    }
  };
  return (
    <Show
      when={props.item.state === "open"}
      fallback={
        <div class="chat-card-done" data-testid="question-done" data-state={props.item.state}>
          <span class="quiet">Asked:</span> <Shown text={props.item.text} /> —{" "}
          {props.item.state === "answered" ? <Shown text={props.item.answer ?? ""} /> : CARD_DONE[props.item.state]}
        </div>
      }
    >
      <Card
        title={questions().length > 1 ? `${agentName(props.ctx.chat)} asks ${questions().length} questions` : props.item.text || "A question"}
        testid="question-card"
        autofocus={!typing()}
        focusAfter={() => composerOf(props.ctx.chat.sessionId)}
        busy={busy()}
        error={error()}
        denyLabel="Decline"
        onDeny={() => send("", "Declined")}
        extra={
          <Show when={questions().length > 1 || questions()[0]!.multiSelect || free()[0]?.trim()}>
            <button class="primary" disabled={!complete() || busy()} onClick={submit}>
              Send answer
            </button>
          </Show>
        }
      >
        <For each={questions()}>
          {(q, i) => (
            <fieldset class="question">
              <Show when={questions().length > 1}>
                <legend>
                  <Shown text={q.header ? `${q.header}: ` : ""} />
                  <Shown text={q.question} lines />
                </legend>
              </Show>
              <div class="question-options">
                <For each={q.options}>
                  {(o) => (
                    <button
                      classList={{ chosen: (answers()[i()] ?? "").split(", ").includes(o.label) }}
                      title={shownText(o.description ?? "")}
                      disabled={busy()}
                      onClick={() => pick(i(), q, o.label)}
                    >
                      <Shown text={o.label} />
                    </button>
                  )}
                </For>
              </div>
              <input
                class="question-free"
                placeholder={q.options.length ? "Or write your own answer" : "Your answer"}
                aria-label={`Answer to ${q.question}`}
                value={free()[i()] ?? ""}
                onInput={(e) => setFree(setAt(free(), i(), e.currentTarget.value))}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && complete()) {
                    e.preventDefault();
                    submit();
                  }
                }}
              />
            </fieldset>
          )}
        </For>
        <Show when={due()}>
          {(w) => (
            <p class="quiet auto-due" data-testid="auto-due">
              Answers “{auto.doc.rules.find((r) => r.key === w().key)?.label}” by itself at{" "}
              {new Date(w().due).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })} unless you answer.{" "}
              <button class="link" onClick={() => void forget(w().key).catch(() => {})}>
                Forget that answer
              </button>
            </p>
          )}
        </Show>
        <Show when={questions().length === 1 && !due()}>
          <label class="quiet auto-keep">
            <input type="checkbox" checked={keep()} onChange={(e) => setKeep(e.currentTarget.checked)} /> Next time, take this
            answer by itself after {auto.doc.settings.minutes} min if I have not answered
          </label>
        </Show>
      </Card>
    </Show>
  );
}
