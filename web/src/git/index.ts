// Source Control: a tab of kind "git" per repository. Any view opens it with
// openTab({ key: `git:${cwd}`, kind: "git", title, data: { cwd, host } }).
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { sessionById } from "../state/sessions";
import { activeTab, openTab, registerTabKind } from "../state/workbench";
import { EndSessionHost, startEndSession } from "./EndSession";
import { loadLifecycle } from "./lifecycle";
import { registerOverlay } from "../state/overlays";

// The pages load with their first tab or section, not with the first frame.
const SourceControl = lazy(() => import("./SourceControl").then((m) => ({ default: m.SourceControl })));

export function openSourceControl(cwd: string, host?: string): void {
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  openTab({ key: `git:${host ?? ""}:${cwd}`, kind: "git", title: `Source Control: ${name}`, data: { cwd, ...(host ? { host } : {}) } });
}

export function startGit(): void {
  registerTabKind("git", SourceControl);
  registerOverlay(EndSessionHost);
  startEndSession();
  void loadLifecycle();
  registerAction({
    id: "git.session",
    title: "Source Control of this session's folder",
    group: "Git",
    when: () => !!activeTab()?.sessionId && !!sessionById(activeTab()!.sessionId!),
    run: () => {
      const s = sessionById(activeTab()!.sessionId!)!;
      openSourceControl(s.worktree ?? s.cwd, s.host);
    },
  });
}
