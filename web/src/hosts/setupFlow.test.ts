import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createRoot } from "solid-js";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { ConfirmOptions } from "../ui/dialog";
import type { ConnectAnswer } from "./setup";
import { createSetupFlow, type SetupFlowModel } from "./setupFlow";

let bridge: RecordingBridge;
let dispose = () => {};
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  dispose();
  setNative(undefined);
});

function flow(target = "ana@box", ask: (o: ConfirmOptions) => Promise<boolean> = () => Promise.resolve(true)): SetupFlowModel {
  return createRoot((d) => {
    dispose = d;
    return createSetupFlow(target, ask);
  });
}

function connect(kind: string, keys: string[] = []): ConnectAnswer {
  return {
    target: { dest: "ana@box", port: 22, user: "ana", host: "box" },
    resolved: { hostname: "box", port: 22, user: "ana", identity_files: [], forward_agent: false, in_config: false },
    diagnosis: { kind, say: `said ${kind}`, offered: [], methods: [], detail: "" },
    keys,
    agent_keys: 0,
    ms: 3,
  };
}

const key = { path: "/h/.ssh/id_ed25519", public: "ssh-ed25519 AAAA", fingerprint: "SHA256:abc", made: false };

describe("the host setup's steps", () => {
  it("a host ssh reaches already is not scanned: its key is found and the alias is offered", async () => {
    bridge.on("setup_connect", connect("ok", [key.path])).on("setup_public_key", key).on("setup_alias_lines", "Host box\n  HostName box");
    const f = flow();
    await f.begin();
    expect(bridge.callsOf("setup_scan_host")).toEqual([]);
    expect(bridge.callsOf("setup_public_key")).toEqual([{ path: key.path }]);
    expect(f.s().at).toBe("alias");
    expect(f.aliasName()).toBe("box");
    await Promise.resolve();
    expect(bridge.callsOf("setup_alias_lines")).toEqual([{ name: "box", host: "box", user: "ana", port: 22, identity: key.path }]);
    expect(f.busy()).toBe(false);
  });

  it("a refused scan stays at the host key step with its sentence, and nothing runs after it", async () => {
    bridge.on("setup_connect", connect("hostkey_unknown")).refuse("setup_scan_host", "The host did not answer on port 22.");
    const f = flow();
    await f.begin();
    expect(f.s().at).toBe("hostkey");
    expect(f.s().steps.hostkey).toMatchObject({ state: "failed", say: "The host did not answer on port 22." });
    expect(bridge.calls.map((c) => c.name)).toEqual(["setup_connect", "setup_scan_host"]);
    expect(f.busy()).toBe(false);
  });

  it("a git server's key the person does not trust is left alone, a refused scan of it is said at the git step", async () => {
    const asked: string[][] = [];
    const f = flow("ana@box", (o) => {
      asked.push(o.body as string[]);
      return Promise.resolve(false);
    });
    bridge.on("setup_git_scan", [{ kind: "ED25519", fingerprint: "SHA256:git", known_as: null }]);
    await f.gitTrust("git@forge.example:a/b.git");
    expect(asked[0]?.[1]).toBe("ED25519 SHA256:git");
    expect(bridge.callsOf("setup_git_trust")).toEqual([]);
    bridge.refuse("setup_git_scan", "The host could not reach forge.example.");
    await f.gitTrust("git@forge.example:a/b.git");
    expect(asked).toHaveLength(1);
    expect(f.s().steps.git).toMatchObject({ state: "failed", say: "The host could not reach forge.example." });
  });
});
