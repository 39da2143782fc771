// The change trace in Source Control: asked for the branch and commit shown,
// marked when there is one, read when opened, and its refusals said.
import { afterEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { Trace } from "./Trace";

const until = async (f: () => boolean) => {
  for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 0));
};

afterEach(() => {
  document.body.innerHTML = "";
  setNative(undefined);
});

function show(bridge: RecordingBridge, head: string | null) {
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Trace cwd="/r" branch="main" head={head} />, root);
  const open = () => {
    const d = root.querySelector<HTMLDetailsElement>("[data-testid=trace]")!;
    d.open = true;
    d.dispatchEvent(new Event("toggle"));
  };
  return { root, dispose, open };
}

it("asks for the branch and commit shown, marks a trace, and reads it once opened", async () => {
  const bridge = new RecordingBridge()
    .on("change_trace_present", true)
    .on("change_trace", { ok: true, head: "0123456789abcdef0123", envelope: '{"task": 3}', attestation: "signed by the companion" });
  const { root, dispose, open } = show(bridge, "0123456789abcdef0123");
  await until(() => !!root.querySelector("[data-testid=trace-mark]"));
  expect(bridge.callsOf("change_trace_present")).toEqual([{ cwd: "/r", branch: "main", head: "0123456789abcdef0123" }]);
  expect(bridge.callsOf("change_trace")).toEqual([]);
  open();
  await until(() => !!root.querySelector(".trace-fields"));
  expect(bridge.callsOf("change_trace")).toEqual([{ cwd: "/r", branch: "main", head: "0123456789abcdef0123" }]);
  expect(Array.from(root.querySelectorAll(".trace-fields dt, .trace-fields dd"), (e) => e.textContent)).toEqual(["Task", "3"]);
  expect(root.querySelector(".trace-head code")!.textContent).toBe("0123456789ab");
  expect(root.querySelector(".trace-head .badge")!.textContent).toBe("attested");
  expect(root.querySelector(".trace-attest .trace-text")!.textContent).toBe("signed by the companion");
  dispose();
});

it.each([
  ["a check that cannot be made marks nothing", () => Promise.reject("The worker stopped."), { ok: false, error: "This Corvex version has no change trace yet. It comes with a Corvex update." }, "This Corvex version has no change trace yet. It comes with a Corvex update."],
  ["a commit with no notes says so", false, { ok: true, head: "abcdef0", envelope: null, attestation: null }, "This commit has no change trace."],
])("%s, and opening shows the answer's sentence", async (_, present, answer, said) => {
  const bridge = new RecordingBridge().on("change_trace_present", present).on("change_trace", answer);
  const { root, dispose, open } = show(bridge, "abcdef0");
  await until(() => bridge.callsOf("change_trace_present").length > 0);
  open();
  await until(() => root.textContent!.includes(said));
  expect(root.textContent).toContain(said);
  expect(root.querySelector("[data-testid=trace-mark]")).toBeNull();
  dispose();
});

it("looks again on request: the presence is asked afresh and the trace read again", async () => {
  let present = false;
  const bridge = new RecordingBridge()
    .on("change_trace_present", () => present)
    .on("change_trace", () => ({ ok: true, head: "abcdef0", envelope: present ? "fetched from origin" : null, attestation: null }));
  const { root, dispose, open } = show(bridge, "abcdef0");
  open();
  await until(() => root.textContent!.includes("This commit has no change trace."));
  present = true;
  root.querySelector<HTMLButtonElement>(".trace-head button")!.click();
  await until(() => !!root.querySelector("[data-testid=trace-mark]") && root.textContent!.includes("fetched from origin"));
  expect(root.querySelector(".trace-text")!.textContent).toBe("fetched from origin");
  expect(bridge.callsOf("change_trace_present")).toHaveLength(2);
  expect(bridge.callsOf("change_trace")).toHaveLength(2);
  dispose();
});
