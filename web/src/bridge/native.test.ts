import { afterEach, describe, expect, it } from "vitest";
import { CommandError, invoke, listen, setNative } from "./native";
import { RecordingBridge } from "./recording";

afterEach(() => setNative(undefined));

describe("invoke and listen", () => {
  it("a refusal becomes a CommandError carrying the native sentence", async () => {
    const bridge = new RecordingBridge().refuse("dock_badge", "invalid args `count` for command `dock_badge`");
    setNative(bridge);
    const refused = await invoke("dock_badge", { count: -1 }).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(CommandError);
    expect((refused as CommandError).message).toBe("invalid args `count` for command `dock_badge`");
    expect((refused as CommandError).command).toBe("dock_badge");
  });

  it.each([
    ["an object with its message", { kind: "stopped", message: "The question was stopped." }, "The question was stopped."],
    ["an object with an error sentence", { ok: false, error: "Corvex did not answer." }, "Corvex did not answer."],
    ["an object with no sentence", { code: 7 }, '{"code":7}'],
  ])("a refusal carrying %s is shown as its sentence, not [object Object]", async (_name, rejection, said) => {
    setNative({ invoke: () => Promise.reject(rejection), listen: () => () => {} });
    const refused = (await invoke("platform_info").catch((e: unknown) => e)) as CommandError;
    expect(refused.message).toBe(said);
    expect(refused.detail).toEqual(rejection);
  });

  it("a command without arguments is sent an empty object", async () => {
    const bridge = new RecordingBridge().on("platform_info", { os: "linux" });
    setNative(bridge);
    expect(await invoke("platform_info")).toEqual({ os: "linux" });
    expect(bridge.calls).toEqual([{ name: "platform_info", args: {} }]);
  });

  it("without the native side every call is refused in words and nothing is heard", async () => {
    setNative(undefined);
    await expect(invoke("platform_info")).rejects.toThrow("The native side is not reachable from this page.");
    expect(() => listen("menu-settings", () => {})()).not.toThrow();
  });

  it("listeners get the payload and stop when asked", () => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    const heard: unknown[] = [];
    const stop = listen("menu-help", (p) => heard.push(p));
    bridge.emit("menu-help", "keys");
    stop();
    bridge.emit("menu-help", "docs");
    expect(heard).toEqual(["keys"]);
  });
});
