// The machines this computer knows of: the card also says why none is
// offered (Tailscale's note, ssh files that were not read).
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { Suggestions } from "../bridge/commands/hosts";
import { HostsView } from "./HostsView";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

const none = { ssh: { hosts: [], skipped: [] }, tailscale: { state: "absent", peers: [] } };

async function shown(sg: Suggestions, hosts: string[] = []) {
  bridge.on("remote_hosts_load", { registry: { hosts: hosts.map((a) => ({ alias: a, label: a })), default: "local" }, aliases: hosts }).on("machine_suggestions", sg);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <HostsView />, root);
  await vi.waitFor(() => expect(bridge.callsOf("machine_suggestions")).toHaveLength(1));
  await vi.waitFor(() => expect(root.textContent).toContain("Also use this computer"));
  return { root, dispose };
}

it.each([
  ["Tailscale is stopped and no machine is listed", { ...none, tailscale: { state: "stopped", peers: [], note: "Tailscale is not running." } }, ["Tailscale is not running."]],
  [
    "an ssh file was not read",
    { ...none, ssh: { hosts: [], skipped: ["/home/p/.ssh/config.d/huge (larger than 256 KiB)"] } },
    ["This ssh configuration file was not read, so the hosts in it are not offered:", "/home/p/.ssh/config.d/huge (larger than 256 KiB)", "add the computer by typing its name"],
  ],
  [
    "every alias is a host already and two files were not read",
    { ssh: { hosts: [{ alias: "box" }], skipped: ["/a (not readable)", "/b (includes nested too deep)"] }, tailscale: { state: "absent", peers: [] } },
    ["These ssh configuration files were not read", "/a (not readable)", "/b (includes nested too deep)", "None to add"],
  ],
] as [string, Suggestions, string[]][])("the card is there when %s", async (_, sg, says) => {
  const v = await shown(sg, ["box"]);
  try {
    await vi.waitFor(() => expect(v.root.querySelector("[data-test=known-machines]")).not.toBeNull());
    const card = v.root.querySelector("[data-test=known-machines]")!.textContent!;
    for (const s of says) expect(card).toContain(s);
    expect(v.root.querySelector("[data-test=pick-machine]")).toBeNull();
  } finally {
    v.dispose();
  }
});

it("offers a known machine and says nothing more when there is nothing to say", async () => {
  const v = await shown({ ssh: { hosts: [{ alias: "lab" }], skipped: [] }, tailscale: { state: "absent", peers: [] } });
  try {
    await vi.waitFor(() => expect(v.root.querySelector("[data-machine=lab]")).not.toBeNull());
    expect(v.root.querySelector("[data-test=ssh-skipped]")).toBeNull();
    expect(v.root.querySelector("[data-test=tailscale-note]")).toBeNull();
  } finally {
    v.dispose();
  }
});

it("shows no card when nothing is known and nothing needs saying", async () => {
  const v = await shown(none);
  try {
    expect(v.root.querySelector("[data-test=known-machines]")).toBeNull();
  } finally {
    v.dispose();
  }
});
