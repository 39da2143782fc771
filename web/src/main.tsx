// The page's entry: the workspace renders and the shared listeners start
// (the window was shown by ground.js, which index.html runs first).
import "@fontsource-variable/inter";
import "@fontsource-variable/jetbrains-mono";
import "./styles/app.css";
import { render } from "solid-js/web";
import { asker } from "./bridge";
import { groundAnswer } from "./ground";
import { addNeed, startBadge } from "./state/needs";
import { showToast, toast } from "./state/toasts";
import { App } from "./shell/App";

const ground = groundAnswer();


asker.holdUntilReady();
asker.start(
  ({ kind, question }) =>
    addNeed({
      key: `unanswered:${kind}:${question.id}`,
      kind: "unanswered",
      title: "A question the app could not answer yet",
      detail: `"${kind}" was answered: "The app did not answer in time."`,
    }),
  (sentence) => toast.error(sentence),
);
startBadge();

const root = document.getElementById("root");
if (root) render(() => <App />, root);

// A frame's callback runs before that frame is painted; the next frame's
// runs once it is on the screen. Starting the views any sooner keeps the page
// (and the window, answering their calls) busy while the first frame is
// still on its way.
requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    void import("./views")
      .then(
        (m) => m.startViews(),
        (error: unknown) =>
          showToast("error", `The workspace's views could not be loaded: ${error instanceof Error ? error.message : String(error)}`),
      )
      // Questions held since the page started now reach their views (or,
      // without them, are refused as no view can answer).
      .finally(() => asker.ready());
  }),
);

if (new URLSearchParams(location.search).has("selftest")) {
  void import("./shell/selftest").then((m) => m.selftest(ground));
}
