// The turn review: a tab of kind "review" per session. Any view opens it with
// openTab({ key: `review:${id}`, kind: "review", title, sessionId: id,
// data: { sessionId: id, cwd, host, turn } }).
import { registerAction } from "../state/palette";
import { onSessionClose } from "../state/sessionClose";
import { sessionById } from "../state/sessions";
import { activeTab, openTab, registerTabKind } from "../state/workbench";
import { ReviewView } from "./ReviewView";
import { Checkpoints } from "./Checkpoints";
import { ProjectReviews } from "./ProjectReviews";
import { forgetReview } from "./store";
import { startOverlapAnswers } from "./overlap";
import "./review.css";

export function openReview(sessionId: string, turn?: number): void {
  const s = sessionById(sessionId);
  openTab({
    key: `review:${sessionId}`,
    kind: "review",
    title: `Review: ${s?.title ?? sessionId}`,
    sessionId,
    data: { sessionId, cwd: s?.cwd, host: s?.host, turn },
  });
}

export function openCheckpoints(sessionId: string): void {
  const s = sessionById(sessionId);
  openTab({ key: `checkpoints:${sessionId}`, kind: "checkpoints", title: `Checkpoints: ${s?.title ?? sessionId}`, sessionId, data: { sessionId, host: s?.host } });
}

export function startReview(): void {
  registerTabKind("review", ReviewView);
  registerTabKind("checkpoints", Checkpoints);
  registerTabKind("reviews", ProjectReviews);
  registerAction({
    id: "review.project",
    title: "Open reviews of this session's project",
    group: "Review",
    when: () => !!activeTab()?.sessionId && !!sessionById(activeTab()!.sessionId!),
    run: () => {
      const s = sessionById(activeTab()!.sessionId!)!;
      const cwd = s.projectRoot ?? s.cwd;
      openTab({ key: `reviews:${s.host ?? ""}:${cwd}`, kind: "reviews", title: "Reviews", data: { cwd, ...(s.host ? { host: s.host } : {}) } });
    },
  });
  registerAction({
    id: "review.checkpoints",
    title: "Checkpoints of this session",
    group: "Review",
    when: () => !!activeTab()?.sessionId,
    run: () => openCheckpoints(activeTab()!.sessionId!),
  });
  registerAction({
    id: "review.session",
    title: "Review this session's turns",
    group: "Review",
    when: () => !!activeTab()?.sessionId,
    run: () => openReview(activeTab()!.sessionId!),
  });
  onSessionClose("review", (s) => forgetReview(s.id));
  startOverlapAnswers();
}
