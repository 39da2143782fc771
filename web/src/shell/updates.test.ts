import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { dismissToast, toasts } from "../state/toasts";
import { searchActions } from "../state/palette";
import { checkForUpdates, startUpdates } from "./updates";

afterEach(() => {
  for (const t of [...toasts.items]) dismissToast(t.id);
  setNative(undefined);
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("checking for updates", () => {
  const cases: Array<{ what: string; bridge: (b: RecordingBridge) => void; kind: string; text: string }> = [
    {
      what: "a refusal shows its own sentence as an error",
      bridge: (b) => b.refuse("plugin:updater|check", "The update address must be an https link; no update was looked for."),
      kind: "error",
      text: "The update address must be an https link; no update was looked for.",
    },
    { what: "no update says so", bridge: (b) => b.on("plugin:updater|check", null), kind: "done", text: "Corvex Code is up to date." },
    {
      what: "no update source is not called up to date",
      bridge: (b) => b.on("plugin:updater|check", { noSource: true }),
      kind: "info",
      text: "No update source is set, so no update was looked for. Updates come from your package manager or the download page.",
    },
    {
      what: "an update names its version",
      bridge: (b) => b.on("plugin:updater|check", { version: "0.6.0" }),
      kind: "info",
      text: "Version 0.6.0 is available; install it with your package manager or from the download page.",
    },
  ];
  for (const c of cases) {
    it(c.what, async () => {
      const bridge = new RecordingBridge();
      c.bridge(bridge);
      setNative(bridge);
      await checkForUpdates();
      expect(toasts.items.map((t) => ({ kind: t.kind, text: t.text }))).toEqual([{ kind: c.kind, text: c.text }]);
    });
  }

  it("runs from the palette and from the menu's event", async () => {
    const bridge = new RecordingBridge().on("plugin:updater|check", null);
    setNative(bridge);
    startUpdates();
    expect(searchActions("updates").map((a) => a.title)).toEqual(["Check for updates"]);
    bridge.emit("menu-check-updates", null);
    await settle();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });
});
