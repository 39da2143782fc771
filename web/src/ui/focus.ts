// A dialog holds the keyboard while it is open: Tab and Shift+Tab go round
// its own controls, and when it closes the focus goes back to what had it
// before (the control that opened it), so a person on the keyboard is never
// left on the page's body.
import { onCleanup } from "solid-js";

const FOCUSABLE =
  "a[href], button:not(:disabled), input:not(:disabled):not([type=hidden]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1']), [contenteditable=true]";

// Focuses what `selector` finds once it is on the page and shown (a new
// chat's composer, drawn after its dialog closed), unless the person moved
// the focus on meanwhile; gives up after `limitMs`.
export function focusWhenShown(selector: string, limitMs = 5000): void {
  const from = document.activeElement;
  const attempt = () => {
    const el = document.querySelector<HTMLElement>(selector);
    if (!el || el.getClientRects().length === 0) return false;
    const at = document.activeElement;
    if (at === from || !at || at === document.body) el.focus();
    return true;
  };
  if (attempt()) return;
  const watch = new MutationObserver(() => attempt() && stop());
  const timer = setTimeout(() => stop(), limitMs);
  const stop = () => {
    watch.disconnect();
    clearTimeout(timer);
  };
  watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["hidden", "class", "style"] });
}

// The controls of `root` that Tab reaches, in order; hidden ones are left out.
export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

// Call from the dialog's ref. `first` picks the control that takes the
// focus (default: the first one, else the dialog itself).
export function holdFocus(dialog: HTMLElement, first?: () => HTMLElement | null | undefined): void {
  const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || e.defaultPrevented) return;
    const items = focusables(dialog);
    const at = document.activeElement;
    if (!items.length) {
      e.preventDefault();
      dialog.focus();
      return;
    }
    const head = items[0]!;
    const tail = items[items.length - 1]!;
    if (e.shiftKey && (at === head || !dialog.contains(at))) {
      e.preventDefault();
      tail.focus();
    } else if (!e.shiftKey && (at === tail || !dialog.contains(at))) {
      e.preventDefault();
      head.focus();
    }
  };
  dialog.addEventListener("keydown", onKey);
  if (!dialog.hasAttribute("tabindex")) dialog.tabIndex = -1;
  queueMicrotask(() => {
    if (dialog.contains(document.activeElement)) return;
    (first?.() ?? focusables(dialog)[0] ?? dialog).focus();
  });
  onCleanup(() => {
    dialog.removeEventListener("keydown", onKey);
    // Only when the focus is still in the dialog (it goes with it) or on
    // nothing: what the closing action focused itself (a new session's
    // terminal) keeps it.
    const at = document.activeElement;
    const lost = !at || at === document.body || !at.isConnected || dialog.contains(at);
    if (opener?.isConnected && lost) opener.focus();
  });
}
