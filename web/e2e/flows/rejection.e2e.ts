// A refused command shows its own sentence where the person asked: the
// palette's "Check for updates" against an update address that is not https.
import { expect, test } from "vitest";
import { Key, withApp } from "../harness/app";

const SENTENCE = "The update address must be an https link; no update was looked for.";

test("a command's refusal shows its sentence in a toast", () =>
  withApp(
    {
      name: "rejection",
      data: { "updater.json": JSON.stringify({ endpoint: "http://updates.invalid/latest.json", pubkey: "unused" }) },
    },
    async (app) => {
      // Through the page's own bridge, the refusal's sentence comes as the native side words it.
      await expect(app.invokeInPage("no_such_command")).rejects.toThrow(/^Command no_such_command not found$/);
      expect(await app.invokeInPage("plugin:app|version")).toBe("0.5.2");
      expect(await app.find(".toast")).toBeNull();
      await app.click(".topbar .brand"); // the page has the focus, as after a click into the window
      await app.keys(Key.Control, "k");
      const input = await app.waitForElement(".palette input");
      await app.type(input, "updates");
      await app.waitForText(".palette [role=option]", "Check for updates");
      await app.type(input, Key.Enter);
      const shown = await app.waitForText(".toast.error span", SENTENCE);
      expect(shown.trim()).toBe(SENTENCE);
      expect(await app.find(".palette")).toBeNull();
      expect(await app.texts(".toast.error[role=alert] span")).toEqual([SENTENCE]);
      await app.screenshot("refused");
      // An error stays until dismissed.
      await app.click(".toast.error button[aria-label=Dismiss]");
      await app.waitFor("the toast to go", async () => (await app.find(".toast")) === null);
    },
  ));
