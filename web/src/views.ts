// The views and the shared listeners, started once the workspace's first
// frame is on the screen: their code is not needed for that frame, so it is
// neither read nor run before it.
import { listen } from "./bridge";
import { openSettings } from "./state/route";
import { registerAction } from "./state/palette";
import { HelpView } from "./shell/HelpView";
import { AgentsGuide } from "./shell/AgentsGuide";
import { registerSlot } from "./state/slots";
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
import { startCompanionWatch } from "./state/companion";
import { startOpenAsks } from "./state/openAsks";

export function startViews(): void {
  startCompanionWatch();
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
  registerSlot("agents-guide", "agents-guide", AgentsGuide);
  startMenus(() => saveNow());
  startKeys();
  startOpenAsks();
  const terminalHooks = startTerminalView();
  void startSessionsView(terminalHooks);
  // Whoever drives the page (the real-window tests) knows the shortcuts and
  // the palette's entries are in place from here on.
  document.documentElement.dataset.views = "started";
}
