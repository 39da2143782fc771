// The hovered link's target as the person reads it before a Ctrl+click.
import { afterEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { LINK_WARNING, LinkStatus } from "./LinkStatus";

afterEach(() => {
  document.body.innerHTML = "";
});

function hover(target: string): HTMLElement {
  const root = document.createElement("div");
  document.body.append(root);
  render(() => <LinkStatus target={target} />, root);
  return root;
}

it.each([
  ["a direction override", "https://example.com/\u202Egpj.exe", "https://example.com/⟨U+202E⟩gpj.exe", true],
  ["a Cyrillic letter in the host", "https://gіthub.com/x", "https://g⟨U+0456⟩thub.com/x", true],
  ["a zero-width space", "https://exa\u200bmple.com", "https://exa⟨U+200B⟩mple.com", true],
  ["a plain address", "https://example.com/a  b", "https://example.com/a  b", false],
])("draws %s by the shown-text rule", (_n, target, shown, warned) => {
  const el = hover(target);
  expect(el.querySelector(".link-status-target")!.textContent).toBe(shown);
  expect(el.querySelector("[data-testid=terminal-link-warning]")?.textContent ?? null).toBe(warned ? LINK_WARNING : null);
});
