// Settings › Agents: where to install the agents missing here, and writing
// the agents' hook settings again after the login environment changed.
import { For, Show, createSignal } from "solid-js";
import { ErrorLine } from "../ui/ErrorLine";
import { sentenceOf } from "../bridge";
import { openInstallPage, rewriteHookSettings } from "./agentsStore";
import { installLinks } from "./checks";

export function NotInstalled(props: { agents: readonly { id: string; name: string; installed: boolean }[] }) {
  const [say, setSay] = createSignal<Record<string, string>>({});
  const open = (id: string, url: string) =>
    openInstallPage(url).then(
      () => setSay({ ...say(), [id]: "" }),
      (e: unknown) => setSay({ ...say(), [id]: sentenceOf(e) }),
    );
  return (
    <Show when={installLinks(props.agents).length}>
      <div class="stack" data-test="not-installed">
        <p class="quiet">Not installed here:</p>
        <For each={installLinks(props.agents)}>
          {(a) => (
            <div class="row intel-row" data-agent-missing={a.id}>
              <strong>{a.name}</strong>
              <Show when={a.url} fallback={<span class="quiet">No install page is known for it.</span>}>
                <button class="link" data-test="install-page" onClick={() => void open(a.id, a.url!)}>
                  How to install
                </button>
              </Show>
              <Show when={say()[a.id]}>
                <span class="error">{say()[a.id]}</span>
              </Show>
            </div>
          )}
        </For>
      </div>
    </Show>
  );
}

export function RewriteHooks() {
  const [say, setSay] = createSignal<{ text: string; error: boolean } | null>(null);
  const [busy, setBusy] = createSignal(false);
  async function run() {
    setBusy(true);
    setSay(null);
    try {
      await rewriteHookSettings();
      setSay({ text: "The agents' hook settings are written again; new sessions use them.", error: false });
    } catch (e) {
      // The writer's own text (a system error) goes below the page's sentence.
      setSay({ text: sentenceOf(e), error: true });
    }
    setBusy(false);
  }
  return (
    <div class="stack" data-test="rewrite-hooks">
      <div class="row intel-row">
        <button class="small" data-test="refresh-settings" disabled={busy()} onClick={() => void run()}>
          Write the agents' hook settings again
        </button>
        <span class="quiet">After you changed your shell's start-up files or CLAUDE_CONFIG_DIR.</span>
      </div>
      <Show when={say()}>
        {(s) => (
          <Show when={s().error} fallback={<p class="quiet" data-test="refresh-say">{s().text}</p>}>
            <div data-test="refresh-say">
              <ErrorLine sentence="The agents' hook settings were not written again." detail={s().text} />
            </div>
          </Show>
        )}
      </Show>
    </div>
  );
}
