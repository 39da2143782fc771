// The team stop as every view shows it: this computer's stop record, what
// each host said, and the stop across the team's cloud (live, else from the
// status card). One store, refreshed on a timer and after every change.
import { createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { CloudStopOutcome, Freeze, HostAnswers, LiveStop } from "../bridge/commands/teamStop";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import { companionState, lookForCompanion } from "../state/companion";
import { cloudMay } from "./stopState";

export interface StopView {
  local: Freeze | null;
  localError: string | null;
  hosts: HostAnswers;
  live: LiveStop | null;
  card: StatusCard | null; // this computer's status card (the team's name, the cloud's page)
  lastCloud: CloudStopOutcome | null;
}

const [view, setView] = createSignal<StopView>({ local: null, localError: null, hosts: {}, live: null, card: null, lastCloud: null });

export const stopView = view;

export function patchStop(patch: Partial<StopView>): void {
  setView((v) => ({ ...v, ...patch }));
}

// The team's cloud stop as known: live first, else the status card's block.
export function cloudStop(v: StopView): { since?: string | null; by?: string | null; reason?: string | null } | null {
  if (v.live?.stopped === true) return v.live;
  if (v.live?.stopped === false) return null;
  return v.card?.team_stop ?? null;
}

export function anyStop(v: StopView): boolean {
  return v.local !== null || cloudStop(v) !== null || Object.values(v.hosts).includes("frozen");
}

export function teamName(v: StopView): string | null {
  return v.card?.org_slug ?? null;
}

export function webOf(v: StopView): string | undefined {
  return v.card?.web_url ?? v.card?.cloud_url ?? undefined;
}

export async function refreshStop(force = false): Promise<void> {
  // Asked for by the person: the companion may have come meanwhile.
  if (force && companionState() === "missing") await lookForCompanion();
  const local = invoke("team_stop_local").then(
    (a) => patchStop({ local: a.frozen, localError: null }),
    (e: unknown) => patchStop({ localError: sentenceOf(e) }),
  );
  if (companionState() === "missing") {
    patchStop({ live: { stopped: null } });
    return void (await local);
  }
  const live = invoke("team_stop_live").then(
    (a) => patchStop({ live: a }),
    () => patchStop({ live: { stopped: null } }),
  );
  const card = invoke("cloud_status", force ? { force } : {}).then(
    (c) => patchStop({ card: c }),
    () => {},
  );
  await Promise.all([local, live, card]);
}

export const NO_STOP_RIGHT = "Your team does not let you stop its cloud: this computer and its hosts stop, the rest of the team does not.";
export const NO_RELEASE_RIGHT = "Your team does not let you release the stop across its cloud: ask someone who may.";

// Stops this computer with its hosts and, when the team lets the person,
// the team's cloud, both at once; what each said goes into the store.
export async function stopTeam(why: string, hostList: string[]): Promise<void> {
  const v = view();
  const may = cloudMay(v.card, "may_stop");
  const [local, cloud] = await Promise.allSettled([
    invoke("team_stop_freeze", { reason: why, ...(hostList.length ? { hosts: hostList } : {}) }),
    may ? invoke("team_stop_cloud", { reason: why, ...(webOf(v) ? { web: webOf(v)! } : {}) }) : Promise.resolve<CloudStopOutcome>({ cloud: "refused", why: NO_STOP_RIGHT }),
  ]);
  if (local.status === "fulfilled") patchStop({ local: local.value.frozen, hosts: local.value.hosts, localError: null });
  else patchStop({ localError: sentenceOf(local.reason) });
  patchStop({ lastCloud: cloud.status === "fulfilled" ? cloud.value : { cloud: "unreachable", why: sentenceOf(cloud.reason) } });
}

// Releases the stop here and on the hosts and, under the team's name, across
// its cloud when the team lets the person; each outcome goes into the store.
export async function releaseStop(name: string | null, hostList: string[]): Promise<void> {
  const jobs: Promise<unknown>[] = [
    invoke("team_stop_thaw", hostList.length ? { hosts: hostList } : {}).then(
      (a) => patchStop({ local: null, hosts: a.hosts, localError: null }),
      (e: unknown) => patchStop({ localError: sentenceOf(e) }),
    ),
  ];
  if (name && !cloudMay(view().card, "may_release")) patchStop({ lastCloud: { cloud: "refused", why: NO_RELEASE_RIGHT } });
  else if (name) {
    const web = webOf(view());
    jobs.push(
      invoke("team_stop_cloud_release", { slug: name, ...(web ? { web } : {}) }).then(
        (o) => patchStop({ lastCloud: o }),
        (e: unknown) => patchStop({ lastCloud: { cloud: "refused", why: sentenceOf(e) } }),
      ),
    );
  }
  await Promise.all(jobs);
}

// The cloud's own page, where it asks the person to confirm a stop.
export const openStepUpPage = (url: string) => invoke("open_link", { target: url, cwd: "", reveal: false });
