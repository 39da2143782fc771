// A click on a link inside outside markup: the page never follows it; the
// app opens its target (a web link in the browser, a path with its program),
// as an agent's answer does. A refusal is shown on the link itself.
import { invoke, sentenceOf } from "../bridge";

export interface LinkPlace {
  cwd: string;
  host?: string | undefined;
}

export function openOutsideLink(e: MouseEvent, place: LinkPlace): void {
  const a = e.target instanceof Element ? e.target.closest("a") : null;
  if (!a) return;
  e.preventDefault();
  const target = a.getAttribute("href") ?? a.getAttribute("xlink:href");
  if (!target) return;
  invoke("open_link", { target, cwd: place.cwd, reveal: false, ...(place.host ? { host: place.host } : {}) }).catch((error: unknown) =>
    a.setAttribute("title", sentenceOf(error)),
  );
}
