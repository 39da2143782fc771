// The team chat as the view reads it: which parts the companion's service
// offers here, the messages of a channel (with their replies and mentions),
// the mentions written in a draft, and which messages still want a read mark.
// Pure: documents in, view rows out.

import type { ChatAnswer } from "../../bridge/commands/bus";

// What the service offers, by route kind. Posting needs both signing routes.
export interface ChatOffer {
  answered: boolean;
  none: boolean;
  channels: boolean;
  messages: boolean;
  mentions: boolean;
  replies: boolean;
  dm: boolean;
  read: boolean;
  post: boolean;
}

export function chatOffer(doc: { ok?: unknown; routes?: unknown } | null | undefined): ChatOffer {
  const kinds = new Set<string>();
  if (doc && doc.ok === true && Array.isArray(doc.routes))
    for (const r of doc.routes) if (r && typeof r === "object" && typeof (r as { kind?: unknown }).kind === "string") kinds.add((r as { kind: string }).kind);
  const has = (k: string) => kinds.has(k);
  const offer = {
    channels: has("chat.channels"),
    messages: has("chat.messages"),
    mentions: has("chat.mentions"),
    replies: has("chat.replies"),
    dm: has("chat.dm"),
    read: has("chat.read"),
    post: has("chat.prepare") && has("chat.post"),
  };
  return { answered: !!doc, none: !Object.values(offer).some(Boolean), ...offer };
}

export interface ChatMessage {
  id: string | null;
  author: string;
  body: string;
  at: string;
  channel: string | null;
  parent: string | null;
  replies: number;
  mentions: string[];
}

function textOf(v: unknown): string {
  return typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "";
}

function first(o: Record<string, unknown>, ...keys: string[]): string {
  for (const k of keys) {
    const v = textOf(o[k]);
    if (v) return v;
  }
  return "";
}

function rows(doc: unknown, keys: readonly string[]): Record<string, unknown>[] {
  if (Array.isArray(doc)) return doc.filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && !Array.isArray(x));
  if (!doc || typeof doc !== "object") return [];
  const o = doc as Record<string, unknown>;
  for (const k of keys) if (Array.isArray(o[k])) return rows(o[k], keys);
  return [];
}

function idsOf(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v
    .map((m) => (typeof m === "string" ? m : m && typeof m === "object" ? first(m as Record<string, unknown>, "id", "user_id", "member_id") : ""))
    .filter(Boolean);
}

// The messages of a "chat.messages", "chat.replies" or "chat.mentions"
// document, in the order the service gave them. An author is named by the
// team's member names when the message carries only an id.
export function chatMessages(doc: unknown, names: ReadonlyMap<string, string> = new Map()): ChatMessage[] {
  return rows(doc, ["messages", "replies", "mentions", "items"]).map((r) => {
    const inner = r.message && typeof r.message === "object" && !Array.isArray(r.message) ? (r.message as Record<string, unknown>) : r;
    const authorId = first(inner, "author_id", "user_id", "sender_id");
    const author = first(inner, "author_name", "author", "from", "sender") || (authorId ? (names.get(authorId) ?? authorId) : "");
    const replies = inner.reply_count ?? inner.replies_count ?? (Array.isArray(inner.replies) ? inner.replies.length : 0);
    return {
      id: first(inner, "id", "message_id") || null,
      author,
      body: first(inner, "body", "text", "message"),
      at: first(inner, "created_at", "timestamp", "at"),
      channel: first(inner, "channel_id", "channel") || first(r, "channel_id", "channel") || null,
      parent: first(inner, "parent_id") || null,
      replies: typeof replies === "number" && Number.isFinite(replies) && replies > 0 ? replies : 0,
      mentions: idsOf(inner.mentions),
    };
  });
}

export interface MentionMember {
  id: string;
  name: string;
}

// The members a draft names as "@Name" (any letter case, the name ending at
// a character that is no letter or digit), each once, in the order first
// named. Longer names win, so "@Pat Lee" is not also "@Pat".
export function mentionsIn(draft: string, members: readonly MentionMember[]): string[] {
  const byLength = members.filter((m) => m.name.trim()).sort((a, b) => b.name.length - a.name.length);
  const found: { id: string; at: number }[] = [];
  const lower = draft.toLowerCase();
  const taken = new Set<number>();
  for (const m of byLength) {
    const needle = `@${m.name.trim().toLowerCase()}`;
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + 1)) {
      const after = draft.slice(at + needle.length, at + needle.length + 1);
      if (taken.has(at) || /[\p{L}\p{N}]/u.test(after)) continue;
      taken.add(at);
      if (!found.some((f) => f.id === m.id)) found.push({ id: m.id, at });
    }
  }
  return found.sort((a, b) => a.at - b.at).map((f) => f.id);
}

// What a signed post carries: the channel and the text, and the people named
// and the message replied to only when there are any.
export function postBody(channel: string, body: string, mentions: readonly string[], parent: string | null): Record<string, unknown> {
  const out: Record<string, unknown> = { channel, body };
  if (mentions.length) out.mentions = [...mentions];
  if (parent) out.parent_id = parent;
  return out;
}

// The read mark for what the person saw of a channel: the ids not yet
// marked, or null when every one shown already was.
export function readMark(channel: string, shown: readonly ChatMessage[], marked: ReadonlySet<string>): { channel_id: string; message_ids: string[] } | null {
  const ids = shown.map((m) => m.id).filter((id): id is string => !!id && !marked.has(id));
  return ids.length ? { channel_id: channel, message_ids: [...new Set(ids)] } : null;
}

// Why an answer holds no document, in a sentence; null when it does.
export function chatRefusal(a: ChatAnswer): string | null {
  if (a.ok) return null;
  if (a.code === "not_offered") return "Your Corvex does not offer team chat here.";
  return a.error || `Refused (${a.code}).`;
}
