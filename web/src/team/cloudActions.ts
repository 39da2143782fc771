// The link to the team's cloud as the cloud view acts on it: the guided
// sign-in and sign-out, metrics upload, the status cards, the managed
// configuration, the sync state, and sharing, proving and unlinking a
// project. Every action settles; what it comes to is said where it was
// asked (a step of the sign-in, a toast, the line under the box).
import { createSignal } from "solid-js";
import { invoke, listen, sentenceOf } from "../bridge";
import type { ManagedView, SyncState } from "../bridge/commands/cloud";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import { shareRefusalWords, unlinkWords } from "./cloudWords";
import type { ProjectPlace } from "./places";
import { signinEnd, signinStep, type SigninStep } from "./signin";
import { refreshStop } from "./stop";
import { counted } from "../ui/count";

// Bumped after a sign-in, sign-out or sharing change: every card reads again.
const [epoch, setEpoch] = createSignal(0);
export const cloudEpoch = epoch;
export function cloudChanged(): void {
  setEpoch((n) => n + 1);
  void refreshStop(true);
}
export function cloudTick(): void {
  setEpoch((n) => n + 1);
}

let nextRun = Date.now();
export const newSignInRun = () => ++nextRun;

const SIGN_OUT_TEXT: Record<string, string> = {
  signed_out: "This computer is signed out of the team.",
  not_connected: "This computer was not signed in.",
  pending: "Corvex is still signing out; look again in a moment.",
  refused: "Corvex did not end this computer's link.",
  outdated: "This Corvex cannot sign out: update it.",
  not_installed: "Corvex is not installed on this computer.",
  no_answer: "Corvex did not answer. Try again in a moment.",
  failed: "The sign-out failed.",
};

// One sign-in run: its lines are told as steps while it runs (while
// `current` says it is still the one shown), then its end as the last step.
export async function signIn(number: number, url: string | null, current: () => boolean, step: (s: SigninStep) => void): Promise<void> {
  let connected = false;
  const stopHearing = listen("cloud-signin-line", (line) => {
    if (!current()) return;
    const s = signinStep(line);
    if (!s) return;
    if (s.event === "connected") connected = true;
    step(s);
  });
  try {
    const end = await invoke("cloud_connect_start", { run: number, ...(url ? { url } : {}) });
    step(signinEnd(end, connected));
    if (end.status === 0) cloudChanged();
  } catch (error) {
    step({ event: "end", tone: "error", text: sentenceOf(error) });
  } finally {
    stopHearing();
  }
}

export function cancelSignIn(number: number): void {
  invoke("cloud_connect_cancel", { run: number }).catch((e: unknown) => toast.error(e));
}

export async function signOut(): Promise<void> {
  if (!(await confirm({ title: "Sign this computer out of the team?", body: "Team chat, shared tasks and the team's cloud stop reaching this computer until you sign in again.", confirmLabel: "Sign out", danger: true }))) return;
  try {
    const end = await invoke("cloud_sign_out");
    const text = SIGN_OUT_TEXT[end] ?? end;
    if (end === "signed_out" || end === "not_connected") toast.done(text);
    else toast.error(text);
    cloudChanged();
  } catch (error) {
    toast.error(error);
  }
}

export const openPage = (target: string) => invoke("open_link", { target, cwd: "", reveal: false }).catch((e: unknown) => toast.error(e));

// Null once Corvex holds the choice (said as a toast), else the refusal's sentence.
export async function setMetricsUpload(on: boolean): Promise<string | null> {
  try {
    await invoke("cloud_metrics_upload", { on });
    toast.done(on ? "This computer uploads its host metrics to the team." : "This computer no longer uploads its host metrics.");
    return null;
  } catch (e) {
    return sentenceOf(e);
  }
}

// After a change here (`fresh`) the card is read afresh, not from the cache.
export async function readStatusCard(root: string | undefined, host: string | undefined, fresh: boolean): Promise<StatusCard> {
  try {
    return await invoke("cloud_status", { ...(root ? { cwd: root } : {}), ...(host ? { host } : {}), ...(fresh ? { force: true } : {}) });
  } catch (error) {
    return { ok: false, error: sentenceOf(error) };
  }
}

export function readManaged() {
  return invoke("managed_config").catch((e: unknown): ManagedView => ({ managed: false, location: null, org: null, url: null, updates_mode: null, feed: null, error: sentenceOf(e), enrollment: false, held: null }));
}

// `force` asks Corvex past the minute its answer is kept; a read the
// native side refuses is a state with its sentence.
export function readSyncState(force: boolean) {
  return invoke("cloud_sync_state", { force }).catch((e: unknown): SyncState => ({ ok: false, available: false, error: sentenceOf(e) }));
}

// A project without its shared identity gets one once the person agrees.
export async function shareProject(root: string): Promise<void> {
  try {
    const shareable = await invoke("share_identity", { root });
    if (!shareable) {
      if (!(await confirm({ title: "Give this project its shared identity?", body: `A small identity file is written into ${root}, so that your team's cloud knows the project wherever it is cloned.`, confirmLabel: "Give it an identity" }))) return;
      try {
        await invoke("share_give_id", { root });
      } catch (refused) {
        toast.error(shareRefusalWords(sentenceOf(refused), root));
        return;
      }
    }
    toast.done("The project can be shared: link it to a vault with Corvex.");
    cloudChanged();
  } catch (error) {
    toast.error(error);
  }
}

export async function proveVault(place: ProjectPlace): Promise<void> {
  try {
    const proven = await invoke("cloud_vault_proof", { cwd: place.root, ...(place.host ? { host: place.host } : {}) });
    if (proven === true) toast.done("The vault is proven to be your team's: agents here may use it.");
    else toast.error("The vault could not be proven: this computer must be signed in to the team whose vault the project is linked to.");
    cloudChanged();
  } catch (error) {
    toast.error(error);
  }
}

export async function unlinkProject(root: string): Promise<void> {
  try {
    const a = await invoke("cloud_unlink", { cwd: root });
    if (a.ok) toast.done(a.drafts_dropped ? `The project is no longer shared; ${counted(a.drafts_dropped, "draft")} dropped.` : "The project is no longer shared.");
    else toast.error(unlinkWords(a));
    cloudChanged();
  } catch (error) {
    toast.error(error);
  }
}
