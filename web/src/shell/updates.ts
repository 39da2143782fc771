// "Check for updates", from the palette and from the menu: the answer, or the
// refusal's own sentence, as a toast where the person asked.
import { invoke, listen } from "../bridge";
import { registerAction } from "../state/palette";
import { toast } from "../state/toasts";
import { updateSaid } from "../state/updateCheck";

export async function checkForUpdates(): Promise<void> {
  try {
    const said = updateSaid(await invoke("plugin:updater|check"));
    if (said.kind === "done") toast.done(said.text);
    else toast.info(said.text);
  } catch (error) {
    toast.error(error);
  }
}

export function startUpdates(): void {
  registerAction({ id: "app.check-updates", title: "Check for updates", group: "App", run: checkForUpdates });
  listen("menu-check-updates", () => void checkForUpdates());
}
