// Opening one Settings section the way a person does: the palette.
import { type App, Key } from "./app";

export async function openSection(app: App, title: string): Promise<void> {
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  const input = await app.waitForElement(".palette input");
  await app.type(input, `Settings: ${title}`);
  await app.waitForText(".palette [role=option]", `Settings: ${title}`);
  await app.type(input, Key.Enter);
  await app.waitForText(".settings-head h2", title);
}

// Sets a field's value as typing would, for long texts.
export async function fill(app: App, css: string, value: string): Promise<void> {
  await app.execute(
    `const el = document.querySelector(arguments[0]);
     el.focus();
     el.value = arguments[1];
     el.dispatchEvent(new Event('input', { bubbles: true }));
     el.dispatchEvent(new Event('change', { bubbles: true }));`,
    [css, value],
  );
}

// Another section of the open Settings, from its list on the left.
export async function switchSection(app: App, title: string): Promise<void> {
  const at = await app.execute<number>(
    "return Array.from(document.querySelectorAll('.settings-nav .nav-item')).findIndex((b) => b.textContent.trim() === arguments[0])",
    [title],
  );
  if (at < 0) throw new Error(`no Settings section named ${title}`);
  await app.click((await app.findAll(".settings-nav .nav-item"))[at]!);
  await app.waitForText(".settings-head h2", title);
}
