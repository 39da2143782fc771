// A click on a link inside outside markup: the page never follows it; the
// app opens its target (a web link in the browser, a path with its program),
// as an agent's answer does. A refusal is shown on the link itself.
//
// The person sees where a link goes before it opens: a target that holds
// hidden or reordering characters, a link whose text says something other
// than its target, and a file outside the session's folder are each asked
// about first, the target drawn with its marks.
import { invoke, sentenceOf } from "../bridge";
import { linkTarget, shownTarget } from "./linkTarget";
import { confirm } from "./dialog";
import { hasHidden, shownText } from "../state/shownText";

export interface LinkPlace {
  cwd: string;
  host?: string | undefined;
}

// Whether to open `target`; `text` is what the link itself says, when it
// says anything.
export async function mayOpen(target: string, place: LinkPlace, text?: string): Promise<boolean> {
  const where = linkTarget(target, place.cwd);
  const shown = shownText(shownTarget(where));
  const body: string[] = [];
  let title = "";
  if (hasHidden(target)) {
    title = "Open a link with hidden characters?";
    body.push(`It goes to ${shown}.`, "Its target holds hidden or reordering characters, shown here as their code points.");
  }
  if (where.kind === "path" && !where.inside) {
    title ||= "Open a file outside the session's folder?";
    body.push(`The link goes to ${shown}.`, `The session's folder is ${place.cwd || "not known"}.`);
  }
  const said = text?.trim();
  if (!title && said !== undefined && said !== "" && said !== target.trim() && said !== shownTarget(where)) {
    title = "Open this link?";
    body.push(`It reads “${shownText(said)}” and goes to ${shown}.`);
  }
  if (!title) return true;
  return confirm({ title, body, confirmLabel: "Open" });
}

export async function openAsked(target: string, place: LinkPlace, text?: string): Promise<void> {
  if (!(await mayOpen(target, place, text))) return;
  await invoke("open_link", { target, cwd: place.cwd, reveal: false, ...(place.host ? { host: place.host } : {}) });
}

export function openOutsideLink(e: MouseEvent, place: LinkPlace): void {
  const a = e.target instanceof Element ? e.target.closest("a") : null;
  if (!a) return;
  e.preventDefault();
  const target = a.getAttribute("href") ?? a.getAttribute("xlink:href");
  if (!target) return;
  openAsked(target, place, a.textContent ?? undefined).catch((error: unknown) => a.setAttribute("title", sentenceOf(error)));
}
