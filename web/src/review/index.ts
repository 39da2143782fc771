// The turn review: a tab of kind "review" per session. Any view opens it with
// openTab({ key: `review:${id}`, kind: "review", title, sessionId: id,
// data: { sessionId: id, cwd, host, turn } }).
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { onSessionClose } from "../state/sessionClose";
import { sessionById } from "../state/sessions";
import { activeTab, openTab, registerTabKind, workbench } from "../state/workbench";
import { forgetReview, loadFiles, loadTurns, reviews } from "./store";
import { startOverlapAnswers } from "./overlap";
import { onMarked } from "../state/turns";
import { forgetTurns, noteMarked, setTurnOpener } from "../state/turns";
import { setForker } from "../state/fork";
import "./review.css";

// The pages load with their first tab or section, not with the first frame.
const ReviewView = lazy(() => import("./ReviewView").then((m) => ({ default: m.ReviewView })));
const Checkpoints = lazy(() => import("./Checkpoints").then((m) => ({ default: m.Checkpoints })));
const ProjectReviews = lazy(() => import("./ProjectReviews").then((m) => ({ default: m.ProjectReviews })));

export function openReview(sessionId: string, turn?: number): void {
  const s = sessionById(sessionId);
  // A review already shown reads its turns again and shows the one asked for.
  if (turn !== undefined && workbench.tabs.some((t) => t.key === `review:${sessionId}`)) {
    const r = reviews[sessionId];
    void loadTurns(sessionId, { cwd: r?.cwd ?? s?.cwd, host: r?.host ?? s?.host }).then(() => loadFiles(sessionId, turn));
  }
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
  onSessionClose("review", (s) => {
    forgetReview(s.id);
    forgetTurns(s.id);
  });
  // The turn pills of a session's view: every mark's answer, and a pill opens its turn here.
  onMarked(noteMarked);
  setTurnOpener((id, turn) => openReview(id, turn), openCheckpoints);
  // A chat's messages fork as the checkpoints do; the code comes with the first fork.
  setForker((id, prompt) => import("./fork").then((m) => m.forkFromMessage(id, prompt)));
  startOverlapAnswers();
}
