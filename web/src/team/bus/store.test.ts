import { describe, expect, it } from "vitest";
import { RecordingBridge } from "../../bridge/recording";
import { toasts } from "../../state/toasts";
import { readBus } from "../reads";
import type { Lease } from "../../bridge/commands/bus";
import type { AttachedFile } from "../../state/attachments";
import { claimLease, postMessage, releaseLease, sendBrief } from "./store";
import { withFreshBridge } from "../../state/testing";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

const file: AttachedFile = { path: "/p/notes.md", source: "/home/ana/notes.md", name: "notes.md", size: 1_048_576, image: false, dir: false, preview: null };
const post = { body: "Look at #5", to: "", toTeam: false, address: null, category: "question" as const, root: "/p", files: [file] };

describe("posting from the bus view", () => {
  it("a post the native side refuses settles with its sentence", async () => {
    bridge.refuse("bus_post", "No agent is on the bus to read it.");
    expect(await postMessage(post)).toEqual({ ok: false, error: "No agent is on the bus to read it." });
  });

  it("files go with a post to agents here, never to an agent on a host, and the bus is read again", async () => {
    bridge.on("bus_snapshot", { ok: true, agents: [{ agent_id: "far-1", machine: "lab", project_root: "/srv/p" }], messages: [] });
    await readBus();
    bridge.on("bus_post", ["m9"]);
    expect(await postMessage(post)).toEqual({ ok: true });
    expect(await postMessage({ ...post, to: "far-1@@lab" })).toEqual({ ok: true });
    const [here, there] = bridge.callsOf("bus_post") as { message: string; host?: string; projectRoot?: string; to: string[] }[];
    expect(here).toEqual({ to: [], projectRoot: "/p", message: "Look at #5\n\nFiles:\n- /p/notes.md (1.0 MB)" });
    expect(there).toEqual({ to: ["far-1"], host: "lab", projectRoot: "/srv/p", message: "Look at #5" });
    expect(bridge.callsOf("bus_snapshot").length).toBe(3);
  });

  it.each([
    ["the team refuses", { ok: false, code: "too_long" }, { ok: false, error: "Your team's Corvex refused the message (too_long)." }],
    ["the post lands", { ok: true }, { ok: true, said: "Posted to your team." }],
  ])("a post to the team's vault when %s says so", async (_, answer, outcome) => {
    bridge.on("bus_cloud_send_signed", answer);
    expect(await postMessage({ ...post, toTeam: true, address: "#vault", category: "progress" })).toEqual(outcome);
    expect(bridge.callsOf("bus_cloud_send_signed")).toEqual([{ address: "#vault", message: "Look at #5", category: "progress", projectRoot: "/p" }]);
    expect(bridge.callsOf("bus_post")).toEqual([]);
  });
});

describe("claiming and releasing a lease", () => {
  it.each([
    ["held by an agent", { granted: false, lease: null, held_by: "reviewer-2" }, { tone: "error", text: "Not granted: reviewer-2 holds it.", granted: false, answered: true }],
    ["held by no one named", { granted: false, lease: null, held_by: null }, { tone: "error", text: "Not granted: someone else holds it.", granted: false, answered: true }],
    ["granted", { granted: true, lease: { expires_at: "nonsense" }, held_by: null }, { tone: "ok-text", text: "Yours until nonsense: agents leave src/a.ts to you.", granted: true, answered: true }],
  ])("a claim %s says so", async (_, answer, said) => {
    bridge.on("bus_lease_claim", answer);
    expect(await claimLease("/p", "path", " src/a.ts ", 30)).toEqual(said);
    expect(bridge.callsOf("bus_lease_claim")).toEqual([{ projectRoot: "/p", kind: "path", resource: " src/a.ts ", minutes: 30 }]);
  });

  it("a refused claim settles with the refusal's sentence and no answer to read again for", async () => {
    bridge.refuse("bus_lease_claim", "Corvex is not running.");
    expect(await claimLease("/p", "path", "src/a.ts", 30)).toEqual({ tone: "error", text: "Corvex is not running.", granted: false, answered: false });
  });

  const lease = { owner: "cloud-person", lease_ref: "lease-7" } as Lease;
  it("a lease the companion keeps, or a refused release, is said as an error toast", async () => {
    bridge.on("bus_lease_release", false);
    expect(await releaseLease(lease)).toBe(true);
    bridge.refuse("bus_lease_release", "Corvex is not running.");
    expect(await releaseLease(lease)).toBe(false);
    expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([
      ["error", "cloud-person kept the lease: Corvex did not release it."],
      ["error", "Corvex is not running."],
    ]);
    expect(bridge.callsOf("bus_lease_release")[0]).toEqual({ owner: "cloud-person", lease: "lease-7" });
  });
});

describe("briefing a sub-agent", () => {
  it.each([
    ["", undefined],
    ["  ", undefined],
    ["abc", undefined],
    ["0", undefined],
    ["2.5", undefined],
    ["500", 500],
  ])("a budget typed as %j is sent as %j", async (typed, sent) => {
    bridge.on("bus_agent_brief", { via: "service", text: "ok", pack: null });
    const out = await sendBrief("/p", "Run the login test", [], typed);
    expect(out).toEqual({ ok: true, answer: { via: "service", text: "ok", pack: null } });
    expect((bridge.callsOf("bus_agent_brief")[0] as { budget?: number }).budget).toBe(sent);
  });

  it("a refusal carrying the companion's document is said as its message", async () => {
    bridge.refuse("bus_agent_brief", JSON.stringify({ error: { code: "budget", message: "The budget is out of range." } }));
    expect(await sendBrief("/p", "Run it", [], "")).toEqual({ ok: false, error: "The budget is out of range." });
  });
});
