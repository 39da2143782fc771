// The new-session dialog is open (with what it was opened with) or not. The
// sessions view shows it; any view opens it through here.
import { createSignal } from "solid-js";

export interface NewSessionPrefill {
  cwd?: string;
  host?: string;
  agent?: string;
}

const [openWith, setOpenWith] = createSignal<NewSessionPrefill | null>(null);

export { openWith as newSessionPrefill };

export function openNewSession(prefill: NewSessionPrefill = {}): void {
  setOpenWith({ ...prefill });
}

export function closeNewSession(): void {
  setOpenWith(null);
}

export const newSessionOpen = () => openWith() !== null;
