import { expect, test } from "vitest";
import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { VersionsCard } from "./CorvexCards";

type Loaded = { value: unknown } | { failed: string } | undefined;

// The two documents come in either order; the card says what the later one adds.
test("the versions card takes the companion's own version when it comes after the update document", () => {
  const [installed, setInstalled] = createSignal<Loaded>(undefined);
  const root = document.createElement("div");
  const doc = { value: { state: "unsupported", why: "The installed Corvex cannot show its update status yet." } };
  const dispose = render(() => <VersionsCard doc={doc} installed={installed()} />, root);
  const sentence = () => root.querySelector("[data-test=versions] .intel-row span")?.textContent;
  expect(sentence()).toBe("The companion's version is not known.");
  setInstalled({ value: { state: "old", version: "cor-vex 3.11.2", need: "3.12.15" } });
  expect(sentence()).toBe("Corvex 3.11.2 is installed.");
  dispose();
});
