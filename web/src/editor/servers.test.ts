import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { CodeFile } from "../bridge/commands/code";
import { folderInUse } from "./model";
import { hookServers, restartServers } from "./servers";
import { closeFile, openFile } from "./store";

const file = (path: string): CodeFile => ({ path, abs: `/x/${path}`, mtime_ms: 1, size: 1, text: "x", hash: "h", via: "direct", readonly: false });
const settled = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => setNative(undefined));

describe("whether a folder's servers are still needed", () => {
  const open = [{ cwd: "/a" }, { cwd: "/b", host: "box" }];
  it.each<[string, string | undefined, boolean]>([
    ["/a", undefined, true],
    ["/a", "box", false],
    ["/b", "box", true],
    ["/b", undefined, false],
    ["/c", undefined, false],
  ])("%s on %s: %s", (cwd, host, used) => {
    expect(folderInUse(open, cwd, host)).toBe(used);
  });
});

describe("stopping a folder's language servers", () => {
  it("stops them when the folder's last open file closes, not before", async () => {
    const bridge = new RecordingBridge().on("code_read", (a: { path: string }) => file(a.path)).on("lsp_stop", null);
    setNative(bridge);
    const a = await openFile("/s", "a.ts");
    const b = await openFile("/s", "b.ts");
    const other = await openFile("/t", "c.ts", "box");
    closeFile(a.key);
    await settled();
    expect(bridge.callsOf("lsp_stop")).toEqual([]);
    closeFile(b.key);
    closeFile(other.key);
    await settled();
    expect(bridge.callsOf("lsp_stop")).toEqual([{ cwd: "/s" }, { cwd: "/t", host: "box" }]);
  });

  it("restarts by stopping first, then opening the folder's files again", async () => {
    const order: string[] = [];
    const bridge = new RecordingBridge().on("lsp_stop", () => void order.push("stop"));
    setNative(bridge);
    hookServers({ drop: () => order.push("drop"), reopen: async (w) => void order.push(`reopen ${w.cwd}`) });
    await restartServers({ cwd: "/s" });
    expect(order).toEqual(["stop", "reopen /s"]);
  });

  it("does not reopen when the stop is refused, and says why", async () => {
    const order: string[] = [];
    setNative(new RecordingBridge().refuse("lsp_stop", "invalid host"));
    hookServers({ drop: () => order.push("drop"), reopen: async () => void order.push("reopen") });
    await expect(restartServers({ cwd: "/s", host: "bad" })).rejects.toMatchObject({ message: "invalid host" });
    expect(order).toEqual([]);
  });
});
