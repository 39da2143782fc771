// What a check for updates found, as the person reads it wherever they asked
// (the palette's toast, Settings › Updates).
import type { NoUpdateSource, UpdateInfo } from "../bridge/commands/appPlugins";

export interface UpdateSaid {
  kind: "done" | "info";
  text: string;
}

export const NO_UPDATE_SOURCE =
  "No update source is set, so no update was looked for. Updates come from your package manager or the download page.";

export function updateSaid(found: UpdateInfo | NoUpdateSource | null): UpdateSaid {
  if (found === null) return { kind: "done", text: "Corvex Code is up to date." };
  if ("noSource" in found) return { kind: "info", text: NO_UPDATE_SOURCE };
  return { kind: "info", text: `Version ${found.version} is available; install it with your package manager or from the download page.` };
}
