// Knowledge, docs and memory: a tab of kind "knowledge" per project.
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { sessionById } from "../state/sessions";
import { activeTab, openTab, registerTabKind } from "../state/workbench";

// The pages load with their first tab or section, not with the first frame.
const KnowledgeView = lazy(() => import("./KnowledgeView").then((m) => ({ default: m.KnowledgeView })));

export function openKnowledge(cwd: string, host?: string, pane?: "facts" | "intel" | "docs" | "memory"): void {
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  openTab({ key: `knowledge:${host ?? ""}:${cwd}`, kind: "knowledge", title: `Knowledge: ${name}`, data: { cwd, ...(host ? { host } : {}), ...(pane ? { pane } : {}) } });
}

export function startKnowledge(): void {
  registerTabKind("knowledge", KnowledgeView);
  registerAction({
    id: "knowledge.session",
    title: "Knowledge, docs and memory of this session's project",
    group: "Knowledge",
    when: () => !!activeTab()?.sessionId && !!sessionById(activeTab()!.sessionId!),
    run: () => {
      const s = sessionById(activeTab()!.sessionId!)!;
      openKnowledge(s.projectRoot ?? s.cwd, s.host);
    },
  });
  registerAction({
    id: "knowledge.intel",
    title: "Intel of this session's project: search, call graph, impact, index",
    group: "Knowledge",
    when: () => !!activeTab()?.sessionId && !!sessionById(activeTab()!.sessionId!),
    run: () => {
      const s = sessionById(activeTab()!.sessionId!)!;
      openKnowledge(s.projectRoot ?? s.cwd, s.host, "intel");
    },
  });
}
