import { afterEach, beforeEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge/native";
import { RecordingBridge } from "../bridge/recording";
import { companionState, lookForCompanion, noteCompanion, whileCompanion } from "../state/companion";
import { CompanionNote } from "./CompanionNote";

let bridge: RecordingBridge;
let installed: "missing" | "ok";
const stops: (() => void)[] = [];

beforeEach(async () => {
  bridge = new RecordingBridge();
  installed = "missing";
  bridge.on("corvex_local_status", () => ({ state: installed, version: null, need: "3.12.15", pin: "3.12.17", reason: null, path: null }));
  setNative(bridge);
  await lookForCompanion();
});
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  document.body.innerHTML = "";
  noteCompanion("unknown");
  setNative(undefined);
});

const until = async (ok: () => boolean) => {
  for (let i = 0; i < 50 && !ok(); i++) await Promise.resolve();
  return ok();
};

it("Look again asks for the companion; once it is found the note goes and the held reads run", async () => {
  const host = document.createElement("div");
  document.body.append(host);
  let reads = 0;
  stops.push(whileCompanion(() => reads++, 30_000));
  stops.push(render(() => <CompanionNote sentence="Search needs Corvex." />, host));
  expect(host.querySelector("[data-testid=companion-note]")?.textContent).toContain("Search needs Corvex.");
  // Never installed is no failure: a quiet note, not an alert in the error colour.
  expect(host.querySelector("[data-testid=companion-note]")!.getAttribute("role")).toBe("note");
  expect(host.querySelector("[data-testid=companion-note] .error, [data-testid=companion-note] [role=alert]")).toBeNull();
  expect(host.querySelector("[data-testid=companion-note] p")!.className).toBe("quiet");
  expect(reads).toBe(0);

  const looks = bridge.callsOf("corvex_local_status").length;
  installed = "ok";
  host.querySelector("button")!.click();
  expect(await until(() => companionState() === "present")).toBe(true);
  expect(bridge.callsOf("corvex_local_status")).toHaveLength(looks + 1);
  expect(host.querySelector("[data-testid=companion-note]")).toBeNull();
  expect(reads).toBe(1);
});

it("Look again that still finds nothing keeps the note and the button usable", async () => {
  const host = document.createElement("div");
  document.body.append(host);
  stops.push(render(() => <CompanionNote sentence="Search needs Corvex." />, host));
  const button = () => host.querySelector("button")!;
  button().click();
  expect(button().disabled).toBe(true);
  expect(await until(() => !button().disabled)).toBe(true);
  expect(companionState()).toBe("missing");
  expect(button().textContent).toBe("Look again");
});
