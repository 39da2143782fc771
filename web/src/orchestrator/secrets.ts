// Secret requests. "secret-check" is answered at once with what the app
// knows of the asking session; a "secret-request" becomes a card on which
// the person picks the source and how long, and Allow or Deny. A pasted
// value lives only in the card's own input until `secret_answer` carries
// it; no store here ever holds it.
import { createStore } from "solid-js/store";
import { type Answer, type SecretQuestion, invoke, sentenceOf } from "../bridge";
import type { SecretSources } from "../bridge/commands/access";
import { addNeed, resolveNeed } from "../state/needs";
import { notifyIfOutOfView } from "../ui/notify";
import { sessionById } from "../state/sessions";
import { toast } from "../state/toasts";
import { openOrchestratorView } from "./cards";
import { projectOf } from "./find";
import { logTool } from "./store";

// The native side waits 15 s for the facts.
export const CHECK_LIMIT_MS = 14_000;

export function factsOf(q: SecretQuestion): Record<string, unknown> {
  const id = typeof q.session === "string" ? q.session : "";
  const s = id ? sessionById(id) : undefined;
  const held = Array.isArray(q.held) ? q.held.filter((x): x is string => typeof x === "string") : [];
  const gone = held.filter((h) => !sessionById(h));
  if (!s) return { label: id, project: "", host: "", trusted: false, gone };
  // A kept source serves without a card only sessions the person can see
  // running here; one started by an outside caller always asks.
  const trusted = s.state !== "ended" && (q.kind === "queen" || q.kind === "worker");
  // A conversation of the Orchestrator belongs to no project.
  return { label: s.title, project: s.orchestrator ? "" : projectOf(s), host: s.host ?? "", trusted, gone };
}

export function answerCheck(q: SecretQuestion): Answer {
  return { result: factsOf(q) };
}

export interface SecretCard {
  id: number;
  session: string;
  kind: string;
  name: string;
  purpose: string;
  scope: "once" | "session" | "project";
  label: string;
  project: string;
  host: string;
  sources?: SecretSources;
  error?: string;
  busy?: boolean;
}

const [secretStore, setSecrets] = createStore<{ list: SecretCard[] }>({ list: [] });
export const secretCards = secretStore;

const keyOf = (id: number) => `secret:${id}`;

export function closeSecret(id: number): void {
  setSecrets("list", (l) => l.filter((c) => c.id !== id));
  resolveNeed(keyOf(id));
}

export function hearSecretRequest(p: Record<string, unknown>): void {
  const id = typeof p.id === "number" ? p.id : NaN;
  if (!Number.isSafeInteger(id)) return;
  const scope = p.scope === "session" || p.scope === "project" ? p.scope : "once";
  const card: SecretCard = {
    id,
    session: String(p.session ?? ""),
    kind: String(p.kind ?? ""),
    name: String(p.name ?? ""),
    purpose: String(p.purpose ?? ""),
    scope,
    label: String(p.label ?? p.session ?? ""),
    project: String(p.project ?? ""),
    host: String(p.host ?? ""),
  };
  setSecrets("list", (l) => [...l.filter((c) => c.id !== id), card]);
  const title = `${card.label || "A session"} asks for ${card.name}`;
  addNeed({
    key: keyOf(id),
    kind: "secret",
    title,
    detail: card.purpose,
    ...(card.session ? { sessionId: card.session } : {}),
    open: openOrchestratorView,
    actions: [
      { label: "Answer", primary: true, run: openOrchestratorView },
      { label: "Deny", danger: true, run: () => void answerSecret(id, { allow: false }) },
    ],
  });
  void notifyIfOutOfView(card.session, title, card.purpose);
  void invoke("secret_sources", { project: card.project, name: card.name }).then(
    (sources) => setSecrets("list", (c) => c.id === id, "sources", sources),
    (e: unknown) => toast.error(`Where ${card.name} could come from was not read; the card offers pasting it: ${sentenceOf(e)}`),
  );
}

export interface SecretAnswer {
  allow: boolean;
  scope?: "once" | "session" | "project";
  source?: "op" | "keychain" | "paste";
  reference?: string;
  value?: string;
  replace?: boolean;
}

// Sends the person's answer; the card closes when it was taken, and keeps
// its sentence when the native side refused it.
export async function answerSecret(id: number, answer: SecretAnswer): Promise<boolean> {
  setSecrets("list", (c) => c.id === id, { busy: true, error: undefined });
  try {
    await invoke("secret_answer", { id, answer });
    const card = secretStore.list.find((c) => c.id === id);
    logTool({ at: Date.now(), tool: "cloud_request_secret", by: card?.label ?? "", summary: `${card?.name ?? ""} ${answer.allow ? "allowed" : "denied"}`, ok: true });
    closeSecret(id);
    return true;
  } catch (error) {
    setSecrets("list", (c) => c.id === id, { busy: false, error: sentenceOf(error) });
    return false;
  }
}

export function hearSecretClosed(p: Record<string, unknown>): void {
  if (typeof p.id === "number") closeSecret(p.id);
}

export function hearSecretServed(p: Record<string, unknown>): void {
  toast.info(`${String(p.label ?? "A session")} got ${String(p.name ?? "a secret")} from what ${String(p.project ?? "the project")} keeps.`);
  logTool({ at: Date.now(), tool: "cloud_request_secret", by: String(p.label ?? ""), summary: `${String(p.name ?? "")} served from the project's kept source`, ok: true });
}

export function hearSecretNote(p: Record<string, unknown>): void {
  if (typeof p.text === "string" && p.text) toast.info(p.text);
}

export async function forgetSecret(project: string, name: string): Promise<void> {
  await invoke("secret_forget", { project, name });
}
