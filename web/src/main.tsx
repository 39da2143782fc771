// The page's entry: the light or dark ground goes to the window first (it
// shows the window), then the workspace renders and the shared listeners start.
import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./styles/app.css";
import { render } from "solid-js/web";
import { asker, invoke, listen } from "./bridge";
import { addNeed, startBadge } from "./state/needs";
import { openSettings } from "./state/route";
import { registerAction } from "./state/palette";
import { openPalette } from "./ui/Palette";
import { App } from "./shell/App";
import { startChat } from "./chat";

const light = window.matchMedia("(prefers-color-scheme: light)").matches;
const ground = invoke("window_ground", { light }).then(
  (value) => ({ resolved: value }),
  (error: unknown) => ({ rejected: error instanceof Error ? error.message : String(error) }),
);

asker.start(({ kind, question }) =>
  addNeed({
    key: `unanswered:${kind}:${question.id}`,
    kind: "unanswered",
    title: "A question the app could not answer yet",
    detail: `"${kind}" was answered: "The app did not answer in time."`,
  }),
);
startBadge();
startChat();
listen("menu-settings", () => openSettings());
registerAction({ id: "app.settings", title: "Open Settings", group: "App", run: () => openSettings() });

document.addEventListener("keydown", (e) => {
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "k") {
    e.preventDefault();
    openPalette();
  }
});

const root = document.getElementById("root");
if (root) render(() => <App />, root);

if (new URLSearchParams(location.search).has("selftest")) {
  void import("./shell/selftest").then((m) => m.selftest(ground));
}
