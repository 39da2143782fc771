// The editor: a tab of kind "files" per project (its tree and search) and a
// tab of kind "file" per open file. Any view opens them with openTab.
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { sessionById } from "../state/sessions";
import { activeTab, registerTabKind, tabIs } from "../state/workbench";
import { openFiles } from "../state/files";
import { startDiagnostics } from "./diagnostics";
import { restartServers } from "./servers";
import { toast } from "../state/toasts";

// The pages load with their first tab or section, not with the first frame.
const FileView = lazy(() => import("./FileView").then((m) => ({ default: m.FileView })));
const Files = lazy(() => import("./Files").then((m) => ({ default: m.Files })));

export { openFiles };

export function startEditor(): void {
  registerTabKind("file", FileView);
  registerTabKind("files", Files);
  startDiagnostics();
  registerAction({
    id: "editor.files",
    title: "Files and search of this session's project",
    group: "Editor",
    when: () => !!activeTab()?.sessionId && !!sessionById(activeTab()!.sessionId!),
    run: () => {
      const s = sessionById(activeTab()!.sessionId!)!;
      openFiles(s.projectRoot ?? s.cwd, s.host);
    },
  });
  registerAction({
    id: "editor.lsp-restart",
    title: "Restart language servers",
    group: "Editor",
    when: () => activeTab()?.kind === "file",
    run: () => {
      const tab = activeTab();
      const d = tabIs(tab, "file") ? tab.data : undefined;
      const host = d?.host || undefined;
      restartServers({ cwd: d?.cwd ?? "", host }).then(
        () => toast.done("The language servers were started again."),
        (error: unknown) => toast.error(error),
      );
    },
  });
}
