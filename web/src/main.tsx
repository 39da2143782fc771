// The page's entry: the workspace renders and the shared listeners start
// (the window was shown by ground.js, which index.html runs first).
import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./styles/app.css";
import { render } from "solid-js/web";
import { asker, listen } from "./bridge";
import { groundAnswer } from "./ground";
import { addNeed, startBadge } from "./state/needs";
import { openSettings } from "./state/route";
import { registerAction } from "./state/palette";
import { App } from "./shell/App";
import { HelpView } from "./shell/HelpView";
import { startKeys } from "./shell/keys";
import { startCrashReports, startMenus } from "./shell/menus";
import { startSessionsView } from "./sessions";
import { saveNow } from "./sessions/lifecycle";
import { startTerminalView } from "./terminal";
import { registerTabKind } from "./state/workbench";
import { startReview } from "./review";
import { startGit } from "./git";
import { startForges } from "./forges";
import { startLanding } from "./landing";
import { startEditor } from "./editor";
import { startKnowledge } from "./knowledge";
import { startUpdates } from "./shell/updates";
import { startChat } from "./chat";
import { startTeam } from "./team";
import { startUsage } from "./usage";
import { startHosts } from "./hosts";
import { startSettings } from "./settings";
import { startOrchestrator } from "./orchestrator";

const ground = groundAnswer();


asker.start(({ kind, question }) =>
  addNeed({
    key: `unanswered:${kind}:${question.id}`,
    kind: "unanswered",
    title: "A question the app could not answer yet",
    detail: `"${kind}" was answered: "The app did not answer in time."`,
  }),
);
startBadge();

const root = document.getElementById("root");
if (root) render(() => <App />, root);

// The views start once the frame is painted: the window shows the workspace
// at once, and each view's registrations follow within the same moment.
function startViews(): void {
  startReview();
  startGit();
  startForges();
  startLanding();
  startEditor();
  startKnowledge();
  startChat();
  startTeam();
  startUsage();
  startHosts();
  startSettings();
  startOrchestrator();
  listen("menu-settings", () => openSettings());
  registerAction({ id: "app.settings", title: "Open Settings", group: "App", run: () => openSettings() });
  startUpdates();

  startCrashReports();
  registerTabKind("help", HelpView);
  startMenus(() => saveNow());
  startKeys();
  const terminalHooks = startTerminalView();
  void startSessionsView(terminalHooks);
  // Whoever drives the page (the real-window tests) knows the shortcuts and
  // the palette's entries are in place from here on.
  document.documentElement.dataset.views = "started";
}
requestAnimationFrame(() => setTimeout(startViews, 0));

if (new URLSearchParams(location.search).has("selftest")) {
  void import("./shell/selftest").then((m) => m.selftest(ground));
}
