import { expect, test } from "vitest";
import { createSignal } from "solid-js";
import { render } from "solid-js/web";
import { Facts } from "./CorvexSection";

// A page read again (Check now, Read again) shows the new answer in place.
test("the facts follow a document that is read again", () => {
  const [doc, setDoc] = createSignal<{ value: unknown } | { failed: string } | undefined>(undefined);
  const root = document.createElement("div");
  const dispose = render(() => <Facts doc={doc()} empty="Nothing yet." />, root);
  expect(root.textContent).toBe("Reading…");
  setDoc({ value: null });
  expect(root.textContent).toBe("Nothing yet.");
  setDoc({ value: { version: "3.12.17" } });
  expect(root.textContent).toBe("Version3.12.17");
  setDoc({ failed: "Corvex's service did not answer." });
  expect(root.textContent).toBe("Corvex's service did not answer.");
  dispose();
});
