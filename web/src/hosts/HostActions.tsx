// A host card's own actions: disconnect, clone a repository onto it, and
// reach its running terminal sessions (Enter, interrupt when frozen)
// without opening their terminals. Each answer or refusal is said here.
import { For, Show, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { sessions } from "../state/sessions";
import { cloneOntoHost, disconnectHost, interruptIfFrozen, pressEnterOnHost } from "./hostStore";
import { clonedSentence, cloneDest, cloneDestProblem, disconnectedSentence, enterSentence, hostTerminals, interruptSentence } from "./hostActions";

type Said = { text: string; tone: "ok" | "error" } | null;

export function HostActions(props: { alias: string; onDisconnected: () => void }) {
  const [said, setSaid] = createSignal<Said>(null);
  const [busy, setBusy] = createSignal<string | null>(null);
  const [cloning, setCloning] = createSignal(false);
  const [url, setUrl] = createSignal("");
  const [dest, setDest] = createSignal("");
  const [destTouched, setDestTouched] = createSignal(false);
  const destNow = () => (destTouched() ? dest() : cloneDest(url()));

  async function act(what: string, run: () => Promise<string>) {
    setBusy(what);
    setSaid(null);
    try {
      setSaid({ text: await run(), tone: "ok" });
    } catch (error) {
      setSaid({ text: sentenceOf(error), tone: "error" });
    } finally {
      setBusy(null);
    }
  }

  const disconnect = () =>
    act("disconnect", async () => {
      await disconnectHost(props.alias);
      props.onDisconnected();
      return disconnectedSentence(props.alias);
    });

  const clone = () =>
    act("clone", async () => {
      const d = destNow().trim();
      const problem = cloneDestProblem(d);
      if (problem) throw new Error(problem);
      const path = await cloneOntoHost(props.alias, url().trim(), d);
      return clonedSentence(props.alias, path);
    });

  const running = () => hostTerminals(sessions.list, props.alias);

  return (
    <>
      <div class="card-actions">
        <button class="small" data-test="disconnect-host" disabled={!!busy()} onClick={() => void disconnect()}>
          Disconnect
        </button>
        <button class="small" data-test="clone-open" aria-expanded={cloning()} onClick={() => setCloning(!cloning())}>
          Clone a repository onto this host…
        </button>
      </div>
      <Show when={cloning()}>
        <form
          class="host-clone"
          data-test="clone-form"
          onSubmit={(e) => {
            e.preventDefault();
            void clone();
          }}
        >
          <input data-test="clone-url" aria-label="Repository URL" placeholder="git@example.org:team/app.git" value={url()} onInput={(e) => setUrl(e.currentTarget.value)} />
          <input
            data-test="clone-dest"
            aria-label="Folder on the host"
            placeholder="~/src/app"
            value={destNow()}
            onInput={(e) => {
              // Read first: once touched, the field shows what was typed.
              setDest(e.currentTarget.value);
              setDestTouched(true);
            }}
          />
          <button class="primary small" type="submit" data-test="clone-run" disabled={!!busy() || !url().trim()}>
            {busy() === "clone" ? "Cloning…" : "Clone"}
          </button>
          <p class="quiet">The host clones with its own git credentials; no key of this computer is copied to it.</p>
        </form>
      </Show>
      <Show when={running().length > 0}>
        <ul class="plain host-sessions" data-test="host-sessions">
          <For each={running()}>
            {(s) => (
              <li class="row" data-session={s.id}>
                <span class="grow">{s.title}</span>
                <button
                  class="small"
                  data-test="press-enter"
                  title="Press Enter there without opening its terminal, for example to confirm a prompt it waits on"
                  disabled={!!busy()}
                  onClick={() =>
                    void act(`enter:${s.id}`, async () => {
                      await pressEnterOnHost(props.alias, s.id);
                      return enterSentence(s.title);
                    })
                  }
                >
                  Press Enter
                </button>
                <button
                  class="small"
                  data-test="interrupt-frozen"
                  title="Watches its screen for 3 seconds and sends Escape only when nothing changed"
                  disabled={!!busy()}
                  onClick={() =>
                    void act(`interrupt:${s.id}`, async () => interruptSentence(s.title, await interruptIfFrozen(props.alias, s.id)))
                  }
                >
                  {busy() === `interrupt:${s.id}` ? "Watching its screen…" : "Interrupt if frozen"}
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={said()}>
        {(m) => (
          <p class={m().tone === "error" ? "error" : "quiet"} data-test="host-say" role="status">
            {m().text}
          </p>
        )}
      </Show>
    </>
  );
}
