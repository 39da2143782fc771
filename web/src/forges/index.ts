// Pull requests: a tab of kind "prs" per project. Any view opens it with
// openTab({ key: `prs:${host}:${cwd}`, kind: "prs", title, data: { cwd, host } }).
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { sessionById } from "../state/sessions";
import { activeTab, openTab, registerTabKind } from "../state/workbench";
import { startAutoPoll } from "./autoPoll";

// The pages load with their first tab or section, not with the first frame.
const PullRequests = lazy(() => import("./PullRequests").then((m) => ({ default: m.PullRequests })));

export function openPullRequests(cwd: string, host?: string): void {
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  openTab({ key: `prs:${host ?? ""}:${cwd}`, kind: "prs", title: `Pull requests: ${name}`, data: { cwd, ...(host ? { host } : {}) } });
}

export function startForges(): void {
  registerTabKind("prs", PullRequests);
  startAutoPoll();
  registerAction({
    id: "forges.session",
    title: "Pull requests of this session's project",
    group: "Forges",
    when: () => !!activeTab()?.sessionId && !!sessionById(activeTab()!.sessionId!),
    run: () => {
      const s = sessionById(activeTab()!.sessionId!)!;
      openPullRequests(s.projectRoot ?? s.cwd, s.host);
    },
  });
}
