// An API key in Settings › Agents & models, with the run's own gnome-keyring:
// a key that is no key is refused with the native sentence; a real one goes
// into the keyring (the item is there, found by its attributes), leaves no
// trace in the page, and is taken out again on Remove.
import { spawnSync } from "node:child_process";
import { expect, test } from "vitest";
import { type App, withApp } from "../harness/app";
import { openSection } from "../harness/settings";

// The keyring's own answer: how many items the app's service holds under this key.
function items(app: App, provider: string): number {
  const r = spawnSync(
    "dbus-send",
    [
      "--session",
      "--print-reply",
      "--dest=org.freedesktop.secrets",
      "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service.SearchItems",
      `dict:string:string:service,Corvex,key,${provider}`,
    ],
    { env: app.env, encoding: "utf8", timeout: 10_000 },
  );
  if (r.status !== 0) throw new Error(`the keyring did not answer: ${r.stderr}`);
  return (r.stdout.match(/object path "\/org\/freedesktop\/secrets\/collection\//g) ?? []).length;
}

const KEY = "sk-e2e-0123456789abcdefghijklmnop";

test("an API key is stored in the keyring and removed", () =>
  withApp({ name: "settings-keys", keyring: true }, async (app) => {
    await openSection(app, "Agents & models");
    const row = await app.waitForElement("[data-provider]");
    const provider = await app.execute<string>("return arguments[0].dataset.provider", [row]);
    const at = `[data-provider="${provider}"]`;
    await app.waitForText(`${at} [data-test=key-state]`, "no key");
    expect(items(app, provider)).toBe(0);

    // Too short to be a key: the native side says so where the key was typed.
    await app.click(`${at} [data-test=key-add]`);
    await app.type(`${at} [data-test=key-input]`, "short");
    await app.click(`${at} [data-test=key-save]`);
    await app.waitForText(`${at} [data-test=key-error]`, "That doesn't look like an API key.");
    expect(await app.execute<string>(`return document.querySelector('${at} [data-test=key-input]').value`)).toBe("");

    await app.type(`${at} [data-test=key-input]`, KEY);
    await app.click(`${at} [data-test=key-save]`);
    await app.waitForText(`${at} [data-test=key-state]`, "key stored");
    await app.waitForText(".toast span", "The key is in the system keyring.");
    expect(items(app, provider)).toBe(1);
    // Handed over, the key is nowhere in the page.
    const inPage = await app.execute<boolean>(
      "return document.documentElement.outerHTML.includes(arguments[0]) || Array.from(document.querySelectorAll('input')).some((i) => i.value.includes(arguments[0]))",
      [KEY],
    );
    expect(inPage).toBe(false);
    await app.screenshot("stored");

    await app.click(`${at} [data-test=key-remove]`);
    await app.waitForElement(".modal button.danger");
    await app.click(".modal button.danger");
    await app.waitForText(`${at} [data-test=key-state]`, "no key");
    await app.waitForText(".toast span", "key is removed.");
    expect(items(app, provider)).toBe(0);
  }));
