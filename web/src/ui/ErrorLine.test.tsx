import { afterEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { noteCompanion } from "../state/companion";
import { ErrorLine, sentenceNow } from "./ErrorLine";

const UPDATE = "This Corvex version has no docs.pages yet. It comes with a Corvex update.";
let stop = () => {};
afterEach(() => {
  stop();
  document.body.innerHTML = "";
  noteCompanion("unknown");
});

const shown = (host: HTMLElement) => [host.querySelector(".error")?.textContent, host.querySelector(".error-detail")?.textContent ?? null];

it("puts the missing companion before its own update sentence, and follows it when it comes", () => {
  const host = document.createElement("div");
  document.body.append(host);
  noteCompanion("missing");
  stop = render(() => <ErrorLine error={new Error(UPDATE)} />, host);
  expect(shown(host)).toEqual(["Corvex is not installed on this computer.", UPDATE]);
  noteCompanion("present");
  expect(shown(host)).toEqual([UPDATE, null]);
});

it("a sentence of the caller's own is shown with its detail, and a detail equal to it is not repeated", () => {
  const host = document.createElement("div");
  document.body.append(host);
  stop = render(
    () => (
      <>
        <ErrorLine sentence="Files could not be shown." detail="boom" />
        <ErrorLine error="The same." detail="The same." />
      </>
    ),
    host,
  );
  const lines = Array.from(host.querySelectorAll(".error-line"), (l) => [l.querySelector(".error")!.textContent, l.querySelector(".error-detail")?.textContent ?? null]);
  expect(lines).toEqual([
    ["Files could not be shown.", "boom"],
    ["The same.", null],
  ]);
});

it.each([
  ["a lease read", "This Corvex cannot do this yet. It comes with a Corvex update.", "bus"],
  ["a task's priority", "This computer's Corvex cannot set a task's priority; a newer Corvex can.", undefined],
  ["cloud computers", "Your Corvex does not list cloud computers yet. It comes with a Corvex update.", undefined],
] as const)("a quiet line about %s does not tell to update a Corvex that is not installed", (_what, text, place) => {
  noteCompanion("missing");
  expect(sentenceNow(text, place)).toBe("Corvex is not installed on this computer.");
  noteCompanion("present");
  expect(sentenceNow(text, place)).toBe(text);
});
