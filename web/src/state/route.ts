// Which overlay the person has open over the workspace: the Settings frame
// (at a section) or the needs-you inbox.
import { createSignal } from "solid-js";

const [settingsAt, setSettingsAt] = createSignal<string | null>(null);
const [inboxOpen, setInboxOpen] = createSignal(false);

export { settingsAt, inboxOpen, setInboxOpen };

export function openSettings(section = ""): void {
  setSettingsAt(section);
}

export function closeSettings(): void {
  setSettingsAt(null);
}
