import { expect, test } from "vitest";
import { signinEnd, signinStep } from "./signin";
import { choiceLabel, overlapChanges } from "./needs";

test.each([
  ['{"event":"waiting","verification_uri":"https://c.example/device","user_code":"AB-12"}', { event: "waiting", tone: "info", url: "https://c.example/device", code: "AB-12" }],
  ['{"event":"connected"}', { tone: "done", text: "Signed in. This computer is linked to your team." }],
  ['{"event":"error","code":"chat_key_cleared"}', { tone: "error", text: "Corvex refused the sign-in (chat_key_cleared)." }],
  ['{"event":"error","error":{"message":"Your invite expired."}}', { tone: "error", text: "Your invite expired." }],
  ['{"event":"custom_step","message":"Binding keys"}', { text: "Binding keys" }],
  ['{"kind":"cloud.instance_key"}', { event: "cloud.instance_key", text: "Corvex: cloud.instance_key" }],
])("a companion line %s becomes its step", (line, want) => {
  expect(signinStep(line)).toMatchObject(want);
});

test("a page that is not a plain https address is not offered to open", () => {
  for (const url of ["http://c.example/device", "https://x y", "https://user@c.example/", "javascript:alert(1)"]) {
    const step = signinStep(JSON.stringify({ event: "waiting", url }));
    expect(step?.text).toBe("Waiting for you to approve this computer in your browser.");
    expect(step && "url" in step).toBe(false);
  }
});

test("lines that are no JSON object give no step", () => {
  for (const line of ["not json", "[1,2]", "null", '"text"']) expect(signinStep(line)).toBeNull();
});

test.each([
  [{ status: null, events: 0, stderr: "", problem: "cancelled" }, false, "error", "The sign-in was cancelled."],
  [{ status: 0, events: 3, stderr: "", problem: null }, true, "done", "You are signed in."],
  [{ status: 2, events: 1, stderr: "\n  cor-vex: the cloud refused this device\nmore", problem: null }, false, "error", "cor-vex: the cloud refused this device"],
  [{ status: 1, events: 0, stderr: "", problem: null }, false, "error", "Corvex ended the sign-in with status 1."],
  [{ status: null, events: 0, stderr: "", problem: "Some sentence." }, false, "error", "Some sentence."],
  [{ status: null, events: 0, stderr: "", problem: "app_keys" }, false, "error", "This computer's signing keys could not be bound to your team account, so the sign-in stopped. Try again; if it keeps failing, update Corvex."],
  [{ status: null, events: 0, stderr: "", problem: "optin_key" }, false, "error", "This computer's task pickup key could not be bound to your team account, so the sign-in stopped. Try again; if it keeps failing, update Corvex."],
])("an attempt that ended %o reads as its last line", (end, connected, tone, text) => {
  expect(signinEnd(end, connected)).toMatchObject({ tone, text });
});

test("overlap questions name their changes and choices", () => {
  expect(overlapChanges("landing-overlap-web-app-3-7")).toEqual([3, 7]);
  expect(overlapChanges("landing-overlap-web-12-trunk")).toEqual([12]);
  expect(overlapChanges("decision-4")).toEqual([]);
  expect([choiceLabel("open-both"), choiceLabel("land-7-first"), choiceLabel("land-+3-first"), choiceLabel("some_choice")]).toEqual(["Keep both open", "Land #7 first", "Land #3 first", "some choice"]);
});
