// A dialog holds the keyboard while it is open: Tab and Shift+Tab go round
// its own controls, and when it closes the focus goes back to what had it
// before (the control that opened it), so a person on the keyboard is never
// left on the page's body.
import { onCleanup } from "solid-js";

const FOCUSABLE =
  "a[href], button:not(:disabled), input:not(:disabled):not([type=hidden]), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1']), [contenteditable=true]";

// Whether the keys have nowhere a person can see: the focus is on the page's
// body, or on an element removed or no longer shown (in a hidden tab, a row
// drawn again). A screen reader then has no focused object, and the next
// Tab starts from the top of the page or from where that element was.
export function focusLost(): boolean {
  const at = document.activeElement;
  return !at || at === document.body || !at.isConnected || at.getClientRects().length === 0;
}

// Where the keys go when what had them is gone and nothing else claims them:
// the shell names it (the shown tab); until then, nowhere.
let home: () => HTMLElement | null | undefined = () => null;
export function setFocusHome(find: () => HTMLElement | null | undefined): void {
  home = find;
}

// Waits for a view that takes the keys once it is drawn (focusWhenShown):
// while one waits, a lost focus is left to it.
let claims = 0;

// The control whose tab was hidden while it had the keys, and the home they
// were put on instead: until something else takes them, they belong to it.
let parked: { from: HTMLElement; home: HTMLElement } | null = null;

// Puts the focus on the shell's home when it is lost and no view is about to
// take it. Whether it moved.
export function focusHomeIfLost(): boolean {
  if (claims > 0 || !focusLost()) return false;
  const el = home();
  if (!el || !el.isConnected) return false;
  const from = document.activeElement;
  el.focus();
  if (document.activeElement !== el) return false;
  parked = from instanceof HTMLElement && from !== document.body && from.isConnected ? { from, home: el } : null;
  return true;
}

// A tab hidden and shown again (a start elsewhere that showed its own tab
// for a moment): the control in it that had the keys, a field the person
// types into, gets them back from the home they were put on meanwhile. Not
// when anything else took them since, or the control is gone or still hidden.
export function focusBackIfParked(): boolean {
  const p = parked;
  if (!p) return false;
  if (document.activeElement !== p.home) {
    parked = null;
    return false;
  }
  if (!p.from.isConnected || p.from.getClientRects().length === 0) return false;
  parked = null;
  p.from.focus();
  return document.activeElement === p.from;
}

// Focuses the first shown element `selector` finds once there is one (a new
// chat's composer, drawn after its dialog closed; a file's editor, drawn
// after its tab opened), unless the person moved the focus on meanwhile;
// gives up after `limitMs`.
export function focusWhenShown(selector: string, limitMs = 5000): void {
  const from = document.activeElement;
  const attempt = () => {
    const el = Array.from(document.querySelectorAll<HTMLElement>(selector)).find((e) => e.getClientRects().length > 0);
    if (!el) return false;
    const at = document.activeElement;
    if (at === from || focusLost()) el.focus();
    return true;
  };
  if (attempt()) return;
  claims++;
  const watch = new MutationObserver(() => attempt() && stop());
  const timer = setTimeout(() => stop(), limitMs);
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    claims--;
    watch.disconnect();
    clearTimeout(timer);
    // Given up: the keys should not stay nowhere.
    focusHomeIfLost();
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
    // WebKitGTK names Shift+Tab (the keysym ISO_Left_Tab) "Unidentified";
    // its key code is still Tab's.
    if ((e.key !== "Tab" && e.code !== "Tab") || e.defaultPrevented) return;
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
    const lost = focusLost() || dialog.contains(at);
    if (!lost) return;
    // An opener no longer shown (a row drawn again, a tab hidden since)
    // cannot take the keys: they go to the shell's home instead.
    if (opener?.isConnected && opener.getClientRects().length > 0) opener.focus();
    else {
      (document.activeElement as HTMLElement | null)?.blur?.();
      focusHomeIfLost();
    }
  });
}
