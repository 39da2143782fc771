// A details' summary reads as a button that says whether it is open.
import { expect, test } from "vitest";
import { disclosure } from "./disclosure";

test("the summary is a button whose expanded state follows the details", async () => {
  document.body.innerHTML = "<details><summary>Recent commits</summary><ul><li>one</li></ul></details>";
  const details = document.querySelector("details")!;
  disclosure(details);
  await Promise.resolve();
  const summary = details.querySelector("summary")!;
  expect([details.getAttribute("role"), summary.getAttribute("role"), summary.getAttribute("aria-expanded")]).toEqual(["group", "button", "false"]);
  details.open = true;
  details.dispatchEvent(new Event("toggle"));
  expect(summary.getAttribute("aria-expanded")).toBe("true");
});
