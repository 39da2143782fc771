// The Landing queue: one tab, key "landing".
import { lazy } from "solid-js";
import { invoke, listen, sentenceOf } from "../bridge";
import type { LandingSnapshot } from "../bridge/commands/landing";
import { ended, follow, followed, taskName } from "../state/lands";
import { type Session, sessionById } from "../state/sessions";
import { registerAction } from "../state/palette";
import { toast } from "../state/toasts";
import { activeTab, openTab, registerTabKind } from "../state/workbench";
import { STATE_WORD, locate, settled } from "./model";
import { counted } from "../ui/count";

// The pages load with their first tab or section, not with the first frame.
const LandingView = lazy(() => import("./LandingView").then((m) => ({ default: m.LandingView })));

// Which followed changes' ends were said: each once, whichever view is open.
// The first status after the start only notes what had already ended.
const told = new Set<string>();
let seen = false;

export function tellEnds(status: LandingSnapshot | null): void {
  if (!status) return;
  const quiet = !seen;
  seen = true;
  for (const f of followed()) {
    const w = locate(status, f.number, f.project);
    const key = `${w?.project ?? f.project ?? ""}#${f.number}`;
    if (!w || !settled(w.state)) {
      told.delete(key);
      continue;
    }
    if (told.has(key)) continue;
    told.add(key);
    const before = f.asked;
    ended(f, w);
    if (quiet || (before && settled(before.state))) continue;
    if (w.state === "landed") toast.done(`#${f.number} landed in ${w.project}.`);
    else toast.error(`#${f.number} ${STATE_WORD[w.state]} in ${w.project}${w.reason ? `: ${w.reason}` : "."}`);
  }
}

export function openLanding(): void {
  openTab({ key: "landing", kind: "landing", title: "Landing" });
}

// Lands a session's branch: its open request, at the head the forge has
// for it, which must be what the folder has. The forge's list names the
// request (it reads the configured origin); a REST forge's is asked through
// Source Control's lookup. Each missing step is said as what to do next.
export async function landSession(s: Session): Promise<string> {
  const cwd = s.worktree ?? s.cwd;
  const o = await invoke("git_overview", { cwd });
  // A folder outside any repository answers no branch at all.
  if (!o.repo) throw new Error("This session's folder is not in a git repository, so it has no branch to land.");
  const branch = o.branch.head;
  if (!branch || !o.branch.oid) throw new Error("This session's folder has no branch checked out to land.");
  if (!o.branch.upstream) throw new Error(`${branch} is not pushed yet: push it, open its request, then land it.`);
  if (o.branch.ahead > 0) throw new Error(`${branch} has ${counted(o.branch.ahead, "commit")} not pushed: push them first, so Landing gets what you see.`);
  let found: { number: number; ref: string; url: string | null; head: string; title: string | null } | null = null;
  const listed = await invoke("pipelines_poll", { cwd, auto: false }).catch(() => null);
  const mr = listed?.ok ? listed.mrs.find((m) => m.branch === branch) : undefined;
  if (mr) found = { number: mr.number, ref: mr.ref, url: mr.url || null, head: mr.sha, title: mr.title };
  if (!found) {
    const kind = String((o.remotes.find((r) => r.name === "origin") ?? o.remotes[0])?.kind ?? "");
    const pr = await invoke("git_pr_status", { cwd, kind }).catch(() => null);
    if (pr?.number) found = { number: pr.number, ref: `${kind === "gitlab" ? "!" : "#"}${pr.number}`, url: pr.url, head: o.branch.oid, title: pr.title };
  }
  if (!found) throw new Error(`No open request for ${branch}: open one from Source Control, then land it.`);
  if (found.head !== o.branch.oid) throw new Error(`The forge has another head for ${found.ref} than this folder: push or pull first, so Landing gets what you see.`);
  const task = taskName(s.id) || `pr-${found.number}`;
  const r = await invoke("weave_land", { task, number: found.number, headSha: found.head, branch, ...(found.url ? { url: found.url } : {}) });
  const at = r.found ? { project: r.landing.project, state: r.landing.state, position: r.landing.position, reason: r.landing.reason, since: r.landing.since, ...(found.title ? { title: found.title } : {}) } : null;
  follow({ number: found.number, project: at?.project ?? null, task, asked: at, ref: found.ref, session: s.title });
  return `Landing took ${found.ref} from ${branch}.`;
}

export function startLanding(): void {
  registerTabKind("landing", LandingView);
  listen("landing-status", (a) => tellEnds(a.status));
  // The poller runs from the start: followed changes, the hotspot hints of
  // reviews and the overlap notes all read its view.
  void invoke("landing_status").then((a) => tellEnds(a.status), () => undefined);
  registerAction({ id: "landing.open", title: "Landing queue", group: "Landing", run: openLanding });
  registerAction({
    id: "landing.session",
    title: "Land this session's branch",
    group: "Landing",
    when: () => {
      const s = activeTab()?.sessionId ? sessionById(activeTab()!.sessionId!) : undefined;
      return !!s && !s.host;
    },
    run: () => {
      const s = sessionById(activeTab()!.sessionId!);
      if (!s) return;
      landSession(s).then(
        (text) => {
          toast.done(text);
          openLanding();
        },
        (e: unknown) => toast.error(sentenceOf(e)),
      );
    },
  });
}
