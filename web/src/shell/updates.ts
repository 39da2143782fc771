// "Check for updates", from the palette and from the menu: the answer, or the
// refusal's own sentence, as a toast where the person asked.
import { invoke, listen } from "../bridge";
import { registerAction } from "../state/palette";
import { toast } from "../state/toasts";

export async function checkForUpdates(): Promise<void> {
  try {
    const found = await invoke("plugin:updater|check");
    if (found) toast.info(`Version ${found.version} is available; install it with your package manager or from the download page.`);
    else toast.done("Corvex Code is up to date.");
  } catch (error) {
    toast.error(error);
  }
}

export function startUpdates(): void {
  registerAction({ id: "app.check-updates", title: "Check for updates", group: "App", run: checkForUpdates });
  listen("menu-check-updates", () => void checkForUpdates());
}
