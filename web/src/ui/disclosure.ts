// A <details> and its <summary> have no role this web engine can name to
// assistive technologies (they read as "unknown"): the summary is given the
// role of the button it is, with whether it is open, and the details that
// of a group. Use as the details' ref.
export function disclosure(details: HTMLDetailsElement): void {
  details.setAttribute("role", "group");
  // Its summary is made with its children, after the ref.
  queueMicrotask(() => {
    const summary = details.querySelector<HTMLElement>(":scope > summary");
    if (!summary) return;
    summary.setAttribute("role", "button");
    const sync = () => summary.setAttribute("aria-expanded", String(details.open));
    sync();
    details.addEventListener("toggle", sync);
  });
}
