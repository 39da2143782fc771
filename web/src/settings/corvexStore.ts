// What Settings › Corvex reads from the companion and asks of it. A read
// settles as its document or its failure's sentence; an action settles as
// the sentence the section shows where it was asked (or a toast).
import { invoke, sentenceOf } from "../bridge";
import { noteCompanion } from "../state/companion";
import { toast } from "../state/toasts";
import { factRows } from "./corvex";
import { checkSentence, connectPairs, connectSentence } from "./corvexCards";

export type Loaded = { value: unknown } | { failed: string };

export function load(run: () => Promise<unknown>): Promise<Loaded> {
  return run().then(
    (value) => ({ value }),
    (e: unknown) => ({ failed: sentenceOf(e) }),
  );
}

// The status read also says, for the whole page, whether the companion is there.
export const readLocalStatus = () =>
  load(() =>
    invoke("corvex_local_status").then((s) => {
      noteCompanion(s.state === "missing" ? "missing" : s.state === "ok" || s.state === "old" ? "present" : "unknown");
      return s;
    }),
  );
export const readHealth = (how: { force?: boolean; cachedOnly?: boolean }) => load(() => invoke("cv_health", how));
export const readVersions = () => load(() => invoke("cv_versions"));
export const readPosture = () => load(() => invoke("cv_posture"));
export const readServices = () => load(() => invoke("cv_services"));
export const readCaps = () => load(() => invoke("intel_caps"));
export const readEnforced = () => load(() => invoke("intel_enforced_policy"));
export const readInfo = () => load(() => invoke("ws_info"));
export const readReceipts = (ids: string[]) => load(() => invoke("context_receipts", { ids }));
export const readLayers = (cwd: string) => load(() => invoke("policy_layers", { cwd }));
export const readHistory = (cwd: string) => load(() => invoke("policy_history", { cwd }));
export const readOffer = (cwd: string) => load(() => invoke("corvex_mode_offer", { cwd }));
export const readAttached = (id: string) => load(() => invoke("corvex_attach", { id }));
const today = () => new Date().toISOString().slice(0, 10);
export const readSavings = (month: string) => load(() => invoke("savings_month", { month, today: today() }));

// One change against the layer's revision as last read.
export async function changePolicy(cwd: string, level: "project" | "personal", revision: string | null, op: "add" | "remove", body: Record<string, unknown>): Promise<string> {
  try {
    const answer = await invoke("policy_change", { cwd, level, expectedRevision: revision ?? "", op, rule: body });
    // The companion's answer names a refusal by its code; an unconfirmed post may still have landed.
    const code = "kind" in answer && typeof answer.code === "string" ? answer.code : null;
    const said = code && "message" in answer && typeof answer.message === "string" ? answer.message : code;
    if ("unconfirmed" in answer) return `Corvex did not confirm the ${level} rule change; the layers below show where it stands.`;
    return said ?? (op === "add" ? `The ${level} rule ${String(body.name)} is added.` : `The ${level} rule is removed.`);
  } catch (e) {
    return sentenceOf(e);
  }
}

export async function quietAction(action: string, title: string): Promise<string> {
  try {
    await invoke("cv_quiet_action", { action });
    return `${title}: done.`;
  } catch (e) {
    return `${title}: ${sentenceOf(e)}`;
  }
}

export async function installCompanion(): Promise<string> {
  try {
    const r = await invoke("corvex_local_install", { job: `local-${Date.now().toString(36)}` });
    return factRows(r).map(([k, v]) => `${k}: ${v}`).join(" · ") || "Installed.";
  } catch (e) {
    return sentenceOf(e);
  }
}

// True once the app has forgotten the companion it knew, so the reads go again.
export async function forgetCompanion(): Promise<boolean> {
  try {
    await invoke("cv_instance_changed");
    toast.done("The app asks Corvex again from now on.");
    return true;
  } catch (e) {
    toast.error(e);
    return false;
  }
}

export async function exportSavings(month: string): Promise<void> {
  try {
    const r = await invoke("savings_export", { month, today: today() });
    toast.done(typeof r === "string" ? `Saved to ${r}.` : "Exported.");
  } catch (e) {
    toast.error(e);
  }
}

// A session's tab: its context, cost, and the project's pins and checkpoints.
export const readContext = (id: string) => load(() => invoke("context_session", { id }));
export const readCost = (id: string) => load(() => invoke("context_cost", { id }));
export const readOverlays = (cwd: string) => load(() => invoke("context_overlays", { cwd }));
export const readCheckpoints = (cwd: string) => load(() => invoke("context_checkpoints", { cwd }));

// The companion's own words on what it changed, when it says any.
export const steerContext = async (cwd: string, action: string, target: string, value?: string) =>
  (await invoke("context_control", { cwd, action, target, ...(value ? { value } : {}) })) as { text?: string } | null;

// Only a snapshot carries a message, and only one with words in it.
export const checkpointAction = async (cwd: string, action: "snapshot" | "diff" | "restore", ref?: string, message = "") =>
  (await invoke("context_checkpoint", { cwd, action, ...(ref ? { gitRef: ref } : {}), ...(action === "snapshot" && message.trim() ? { message: message.trim() } : {}) })) as {
    text?: string;
  } | null;

// The project's policies and data sources; a check or a connection settles as
// its sentence, and whether the source is connected.
export const readPolicies = (cwd: string) => load(() => invoke("intel_policies", { cwd }));
export const readProviders = (cwd: string) => load(() => invoke("intel_providers", { cwd }));
export const checkProvider = async (cwd: string, id: string) => checkSentence(await invoke("intel_provider_check", { cwd, id }));
export const connectProvider = async (cwd: string, id: string, values: Record<string, string>) =>
  connectSentence(await invoke("intel_provider_connect", { cwd, id, pairs: connectPairs(id, values) }));
