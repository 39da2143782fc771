// What the team chat asks of the companion's service through the native
// side: the members, what it offers, reads of channels, messages, replies
// and mentions (a refusal read as an answer with its sentence), signed
// posts and read marks.
import { invoke, sentenceOf } from "../../bridge";
import type { ChatAnswer } from "../../bridge/commands/bus";

export interface Member {
  id: string;
  name: string;
  you: boolean;
}

// The team's members, for naming and choosing people; none when they cannot be read.
export function readMembers(): Promise<Member[]> {
  return invoke("members_list").then(
    (doc) => {
      const rows = (doc as { members?: unknown }).members;
      return (Array.isArray(rows) ? rows : [])
        .filter((m): m is Record<string, unknown> => !!m && typeof m === "object" && typeof (m as Record<string, unknown>).id === "string")
        .map((m) => ({ id: m.id as string, name: typeof m.name === "string" ? m.name : (m.id as string), you: m.you === true }));
    },
    () => [],
  );
}

const failed = (e: unknown): ChatAnswer => ({ ok: false, code: "unknown", error: sentenceOf(e) });

export function readChat(kind: string, id?: string, params?: Record<string, unknown>): Promise<ChatAnswer> {
  return invoke("team_chat_get", id === undefined ? { kind } : { kind, id, ...(params ? { params } : {}) }).catch(failed);
}

// A service that cannot say offers nothing.
export const readChatOffer = () => invoke("team_chat_offered").catch(() => ({ ok: false, routes: [] }));

// Opens a direct conversation with these members, signed.
export const openDirect = (members: string[]) => invoke("team_chat_send_signed", { kind: "dm", body: { members } });

export const postSigned = (body: Record<string, unknown>) => invoke("team_chat_send_signed", { kind: "post", body });

export const markRead = (mark: { channel_id: string; message_ids: string[] }) => invoke("team_chat_post", { kind: "chat.read", body: mark }).catch(failed);
