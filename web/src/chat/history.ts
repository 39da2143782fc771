// A session's earlier conversation, read from its transcript: the items the
// native side made of it become chat items of their own, shown above what
// the session's events bring.
import type { Transcript } from "../bridge/commands/surface";
import { promptsOf } from "../state/fork";
import { type ChatItem, type ChatState, type LocalAction, type MediaFile, type StampedPrompt, type ToolStep, applyLocal, splitBrief } from "../state/conversation";

export type { Transcript };

// Numbers start far below the live items' so keys never meet.
export function historyItems(t: Transcript, base = -1_000_000_000): ChatItem[] {
  const out: ChatItem[] = [];
  let n = base;
  // The media each transcript item brought, shown right after that item.
  const media = new Map<number, { path: string; via: string }[]>();
  for (const m of t.media ?? []) {
    if (typeof m.at !== "number" || typeof m.path !== "string") continue;
    const list = media.get(m.at) ?? [];
    list.push({ path: m.path, via: m.via });
    media.set(m.at, list);
  }
  for (const [at, it] of t.items.entries()) {
    switch (it.kind) {
      case "user":
        out.push({ kind: "user", n: n++, text: it.text });
        break;
      case "assistant":
        out.push({ kind: "answer", n: n++, text: it.text, thought: false, streaming: false });
        break;
      case "work": {
        const steps: ToolStep[] = it.tools.map(([name, arg], k) => ({
          key: it.ids?.[k] || `h${n}-${k}`,
          id: it.ids?.[k] || null,
          name,
          title: arg || null,
          input: null,
          state: "ok",
          output: it.results?.[k] || null,
        }));
        out.push({ kind: "tools", n: n++, steps });
        break;
      }
      case "agent":
        out.push({
          kind: "tools",
          n: n++,
          steps: [
            {
              key: it.agent?.tool_use_id || `h${n}`,
              id: it.agent?.tool_use_id || null,
              name: "Task",
              title: null,
              input: null,
              state: "ok",
              output: null,
              subagent: { type: it.agent?.kind || "agent", description: it.agent?.description || it.text },
            },
          ],
        });
        break;
      case "incoming":
        out.push({ kind: "notice", n: n++, notice: "incoming", text: `From ${it.from ?? "another session"}: ${it.text}` });
        break;
      default:
        break;
    }
    const files = media.get(at);
    if (files) out.push({ kind: "media", n: n++, files, ...(it.kind === "user" ? { mine: true } : {}) });
  }
  if (t.truncated && out.length) out.unshift({ kind: "notice", n: base - 1, notice: "history", text: "Earlier messages are not shown." });
  return out;
}

// Takes a transcript answer in: an unchanged one ({"same": true}) or none
// changes nothing. Answers whether the history changed.
export function applyTranscript(s: ChatState, answer: Transcript | { same: true } | null): boolean {
  const action = transcriptAction(answer);
  if (!action) return false;
  applyLocal(s, action);
  return true;
}

// The chat's action that takes a transcript in as its past; none for an
// unchanged answer or none.
export function transcriptAction(answer: Transcript | { same: true } | null): LocalAction | null {
  if (!answer || "same" in answer) return null;
  return { type: "history", history: historyItems(answer), stamp: answer.stamp ?? null, prompts: promptsOf(answer) };
}

// The person's own prompts of a transcript, oldest first, each with the time
// stamp Claude Code wrote for it.
export { promptsOf };

const said = (text: string) => splitBrief(text).text.trim().replace(/\s+/g, " ");
// What each message says, worked out once per message: the stamps are
// matched again each time an item comes, over every message.
const saidOf = new WeakMap<object, { text: string; said: string }>();
function saidOnce(m: { text: string }): string {
  const kept = saidOf.get(m);
  if (kept && kept.text === m.text) return kept.said;
  const out = said(m.text);
  saidOf.set(m, { text: m.text, said: out });
  return out;
}

// The stamped prompt of each of the person's messages, by the message's
// number: a message can be forked at only with its stamp. Messages and
// prompts are both oldest first, so each message takes the next prompt that
// says the same (or, failing that, holds what it says: a prompt may carry
// files or a brief beside the text). A message its transcript has not
// written yet, as during its own turn, gets none, and neither does one whose
// prompt is cut from the transcript.
export function stampsOfMessages(messages: readonly { n: number; text: string }[], prompts: readonly StampedPrompt[]): Map<number, StampedPrompt> {
  const out = new Map<number, StampedPrompt>();
  const texts = prompts.map(saidOnce);
  let from = 0;
  for (const m of messages) {
    const text = saidOnce(m);
    if (!text) continue;
    let at = texts.indexOf(text, from);
    if (at < 0) {
      at = from;
      while (at < texts.length && !texts[at]!.includes(text)) at++;
      if (at === texts.length) continue;
    }
    out.set(m.n, prompts[at]!);
    from = at + 1;
  }
  return out;
}
const same = (a: string, b: string) => {
  const x = a.trim();
  const y = b.trim();
  return x !== "" && y !== "" && (x === y || x.endsWith(y) || y.endsWith(x));
};

// The media a transcript names, placed at the live items that brought them:
// a tool step by its call id, the person's messages and the answers by
// their text, counted back from the end (the transcript's last items are
// this run's), as far as both agree. Keyed by the live item's number.
export function liveMediaOf(items: readonly ChatItem[], t: Transcript): Record<number, MediaFile[]> {
  const out: Record<number, MediaFile[]> = {};
  if (!t.media?.length || !items.length) return out;
  const byTool = new Map<string, number>();
  const users: ChatItem[] = [];
  const answers: ChatItem[] = [];
  for (const item of items) {
    if (item.kind === "tools") for (const step of item.steps) if (step.id) byTool.set(step.id, item.n);
    if (item.kind === "user") users.push(item);
    if (item.kind === "answer" && !item.thought) answers.push(item);
  }
  // Transcript item index → live item number.
  const at = new Map<number, number>();
  const align = (kind: string, live: ChatItem[]) => {
    const own: number[] = [];
    t.items.forEach((it, i) => it.kind === kind && own.push(i));
    for (let k = 1; k <= Math.min(own.length, live.length); k++) {
      const it = t.items[own[own.length - k]!]!;
      const item = live[live.length - k]! as { n: number; text: string };
      if (!same(it.text, item.text)) break;
      at.set(own[own.length - k]!, item.n);
    }
  };
  align("user", users);
  align("assistant", answers);
  t.items.forEach((it, i) => {
    const ids = it.kind === "agent" ? [it.agent?.tool_use_id ?? ""] : it.kind === "work" ? (it.ids ?? []) : [];
    for (let k = ids.length - 1; k >= 0; k--) {
      const n = byTool.get(ids[k]!);
      if (n === undefined) continue;
      at.set(i, n);
      break;
    }
  });
  for (const m of t.media) {
    const n = typeof m.at === "number" ? at.get(m.at) : undefined;
    if (n === undefined || typeof m.path !== "string") continue;
    const list = (out[n] ??= []);
    if (!list.some((f) => f.path === m.path)) list.push({ path: m.path, via: m.via });
  }
  return out;
}

// What a live item brought: the files attached to the person's message and
// the transcript's media placed at it, each file once.
export function mediaOfLive(item: ChatItem, live: Record<number, MediaFile[]>): MediaFile[] {
  const out: MediaFile[] = [];
  if (item.kind === "user") for (const path of item.files ?? []) out.push({ path, via: "attached" });
  for (const f of live[item.n] ?? []) if (!out.some((g) => g.path === f.path)) out.push(f);
  return out;
}

// The conversation as shown: the history, then the live items each followed
// by its media. `kept` keeps each media row's item from one call to the next
// while its files stay the same, so its row (and its pictures) stay too.
// `raw` are the live items' plain objects (read without tracking).
export function joinLive(
  history: readonly ChatItem[],
  items: readonly ChatItem[],
  raw: readonly ChatItem[],
  live: Record<number, MediaFile[]>,
  kept: Map<number, { key: string; item: ChatItem }>,
): readonly ChatItem[] {
  const out: ChatItem[] = history.slice();
  const seen = new Set<number>();
  for (let i = 0; i < items.length; i++) {
    out.push(items[i]!);
    const r = raw[i]!;
    if (r.kind !== "user" && live[r.n] === undefined) continue;
    const files = mediaOfLive(r, live);
    if (!files.length) continue;
    const n = r.n + 0.5;
    const key = JSON.stringify(files);
    let row = kept.get(n);
    if (!row || row.key !== key) kept.set(n, (row = { key, item: { kind: "media", n, files, ...(r.kind === "user" ? { mine: true } : {}) } }));
    seen.add(n);
    out.push(row.item);
  }
  for (const n of kept.keys()) if (!seen.has(n)) kept.delete(n);
  return out;
}

// What a transcript says beside its items, shown with a restored chat: the
// model that wrote the last answer, the context size it reported, and a
// question to the person that has no answer yet (its `questions` as asked).
export interface RestoredFacts {
  model: string | null;
  context: string | null;
  asked: unknown[] | null;
}

export function tokensText(n: number): string {
  if (n < 1000) return `${n} tokens`;
  if (n < 1_000_000) {
    const k = n / 1000;
    return `${k < 100 ? k.toFixed(1).replace(/\.0$/, "") : Math.round(k)}k tokens`;
  }
  return `${(n / 1_000_000).toFixed(1).replace(/\.0$/, "")}M tokens`;
}

export function restoredFacts(t: Transcript | undefined): RestoredFacts {
  const model = typeof t?.model === "string" && t.model.trim() ? t.model.trim() : null;
  const n = t?.context_tokens;
  const context = typeof n === "number" && Number.isFinite(n) && n > 0 ? tokensText(Math.round(n)) : null;
  const asked = Array.isArray(t?.pending_ask) && t.pending_ask.length > 0 ? (t.pending_ask as unknown[]) : null;
  return { model, context, asked };
}

// Whether the transcript's last turn had ended when it was written, said for
// a chat restored from it (a live chat's events say the same as its state).
// Once the session has ended, a turn with no end never got one.
export function turnWords(t: Transcript | undefined, sessionEnded = false): string | null {
  if (!t || typeof t.turn_open !== "boolean") return null;
  if (!t.turn_open) return "The agent's last turn has ended.";
  return sessionEnded ? "The agent's last turn did not finish: its transcript has no end of turn." : "The agent's turn is still running: its transcript has no end of turn yet.";
}
