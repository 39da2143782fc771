// Settings › Agents & models: which agents are here and signed in, API keys
// in the system keyring, which provider each agent uses, helpers, the custom
// base, today's costs and the model proxy. A typed key leaves the page as
// soon as it is handed over: the field and the signal are cleared first.
import { For, Show, createResource, createSignal, onCleanup } from "solid-js";
import { listen, sentenceOf } from "../bridge";
import { slotComponents } from "../state/slots";
import { companionState } from "../state/companion";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import type { AgentInfo, Costs, Provider } from "../bridge/commands/access";
import { keyToSend } from "./forms";
import { bridgeStepText } from "../state/bridgeSteps";
import { NotInstalled, RewriteHooks } from "./AgentsUpkeep";
import * as access from "./agentsStore";
import type { Changed } from "./agentsStore";

// Where each agent signs in (the hosts the native side lets open).
const SIGN_IN: Record<string, string> = {
  claude: "https://claude.ai/login",
  codex: "https://auth.openai.com/",
  copilot: "https://github.com/login",
  cursor: "https://cursor.com/",
};

function today(): string {
  const d = new Date();
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function AgentsSection() {
  const [state, { mutate: setState, refetch: reloadState }] = createResource(access.readAccessState);
  const [agents, { refetch: reloadAgents }] = createResource(access.readAgents);
  const [costs] = createResource(() => access.readCosts(today()));
  const [accounts, setAccounts] = createSignal<Record<string, string | null>>({});
  const [keyFor, setKeyFor] = createSignal<string | null>(null);
  const [keyError, setKeyError] = createSignal<Record<string, string>>({});
  const [bridgeStep, setBridgeStep] = createSignal<Record<string, string>>({});
  const [base, setBase] = createSignal<string | null>(null);
  let keyInput: HTMLInputElement | undefined;

  onCleanup(
    listen("acp-bridge", (p) => {
      const agent = String(p.agent ?? "");
      setBridgeStep((m) => ({ ...m, [agent]: bridgeStepText(String(p.step ?? "")) }));
    }),
  );

  async function account(agent: string) {
    const line = await access.readAccount(agent);
    setAccounts((m) => ({ ...m, [agent]: line }));
  }

  async function storeKey(provider: string) {
    const typed = keyInput?.value ?? "";
    // The typed key leaves the page now, whatever the answer.
    if (keyInput) keyInput.value = "";
    const key = keyToSend(typed);
    if (typeof key !== "string") {
      setKeyError((m) => ({ ...m, [provider]: key.refused }));
      return;
    }
    setKeyError((m) => ({ ...m, [provider]: "" }));
    const r = await access.storeKey(provider, key);
    if (!r.ok) return setKeyError((m) => ({ ...m, [provider]: r.error }));
    setState(r.state);
    setKeyFor(null);
    toast.done("The key is in the system keyring.");
  }

  async function removeKey(p: Provider) {
    const ok = await confirm({ title: `Remove the ${p.name} key?`, body: "It is taken out of the system keyring.", confirmLabel: "Remove", danger: true });
    if (!ok) return;
    const r = await access.removeKey(p.id);
    if (!r.ok) return setKeyError((m) => ({ ...m, [p.id]: r.error }));
    setState(r.state);
    toast.done(`The ${p.name} key is removed.`);
  }

  async function change(run: () => Promise<Changed>, said: string) {
    const r = await run();
    if (!r.ok) return void toast.error(r.error);
    setState(r.state);
    toast.done(said);
  }

  async function bridgeSetup(agent: string) {
    setBridgeStep((m) => ({ ...m, [agent]: "Starting…" }));
    const refused = await access.setUpBridge(agent);
    setBridgeStep((m) => ({ ...m, [agent]: refused ?? "Set up." }));
    if (refused === null) void reloadAgents();
  }

  return (
    <div class="settings-page" data-test="agents-models">
      <h3>API keys</h3>
      <Show when={state()}>
        {(s) => (
          <>
            <Show when={!s().keychain}>
              <p class="error">{s().vault_missing}</p>
            </Show>
            <p class="quiet">Keys are kept in your {s().vault}, never in the app's files.</p>
            <For each={s().providers}>
              {(p) => (
                <div class="row provider" data-provider={p.id}>
                  <strong class="grow">{p.name}</strong>
                  <span class={p.has_key ? "badge on" : "badge"} data-test="key-state">
                    {p.has_key ? "key stored" : "no key"}
                  </span>
                  <Show
                    when={keyFor() === p.id}
                    fallback={
                      <>
                        <button class="small" data-test="key-add" disabled={!s().keychain} onClick={() => setKeyFor(p.id)}>
                          {p.has_key ? "Replace key" : "Add key"}
                        </button>
                        <Show when={p.has_key}>
                          <button class="small" data-test="key-remove" onClick={() => void removeKey(p)}>
                            Remove key
                          </button>
                        </Show>
                      </>
                    }
                  >
                    <form
                      class="row-input"
                      onSubmit={(e) => {
                        e.preventDefault();
                        void storeKey(p.id);
                      }}
                    >
                      <input ref={keyInput} type="password" autocomplete="off" data-test="key-input" placeholder="Paste the key" />
                      <button class="primary small" type="submit" data-test="key-save">
                        Store in keyring
                      </button>
                      <button
                        class="small"
                        type="button"
                        onClick={() => {
                          if (keyInput) keyInput.value = "";
                          setKeyFor(null);
                        }}
                      >
                        Cancel
                      </button>
                    </form>
                  </Show>
                  <Show when={keyError()[p.id]}>
                    <p class="error" data-test="key-error">
                      {keyError()[p.id]}
                    </p>
                  </Show>
                </div>
              )}
            </For>
            <h3>Custom base address</h3>
            <form
              class="row-input"
              onSubmit={(e) => {
                e.preventDefault();
                const url = base() ?? s().custom_base;
                void change(() => access.setBase(url), url ? `Models are asked at ${url}.` : "No custom base address.");
              }}
            >
              <input value={base() ?? s().custom_base} placeholder="https://…" onInput={(e) => setBase(e.currentTarget.value)} />
              <button type="submit">Save</button>
            </form>
            <h3>Model proxy</h3>
            <div class="row">
              <span class="grow">{s().proxy_port != null ? `Running on port ${s().proxy_port}.` : "Not running."}</span>
              <button
                class="small"
                onClick={() =>
                  void access.retryProxy().then((again) => again && void reloadState())
                }
              >
                Try the proxy again
              </button>
            </div>
          </>
        )}
      </Show>
      <h3>Agents</h3>
      <Show when={agents.error}>
        <p class="error">{sentenceOf(agents.error)}</p>
      </Show>
      <For each={(agents()?.agents ?? []).filter((a) => a.installed)} fallback={<p class="quiet">{agents.loading ? "Looking for agents…" : "No agent is installed on this computer."}</p>}>
        {(a) => (
          <div class="card" data-agent={a.id}>
            <div class="card-head">
              <strong>{a.name}</strong>
              <span class="quiet">{a.installed ? `${a.version ?? ""} ${a.binary ?? ""}` : "not installed"}</span>
              <span class="grow" />
              <span class="badge">{a.sign_in.state.replace(/_/g, " ")}</span>
            </div>
            <Show when={a.sign_in.evidence}>
              <p class="quiet">{a.sign_in.evidence}</p>
            </Show>
            <Show when={a.id in accounts()}>
              <p>{accounts()[a.id] ?? "No account line."}</p>
            </Show>
            <Show when={a.acp_missing}>
              <p class="quiet">{a.acp_missing}</p>
            </Show>
            <Show when={bridgeStep()[a.id]}>
              <p class="quiet">{bridgeStep()[a.id]}</p>
            </Show>
            <div class="card-actions">
              <button class="small" onClick={() => void account(a.id)}>
                Which account?
              </button>
              <Show when={SIGN_IN[a.id]}>
                <button
                  class="small"
                  onClick={() =>
                    void access.openSignIn(a.id, SIGN_IN[a.id]!)
                  }
                >
                  Sign in
                </button>
              </Show>
              <Show when={a.acp_setup}>
                <button class="small" onClick={() => void bridgeSetup(a.id)}>
                  Set up its bridge
                </button>
              </Show>
              <Show when={state()?.fits[a.id]?.length}>
                <label class="row">
                  <span class="quiet">Provider</span>
                  <select
                    class="small"
                    value={state()?.map[a.id] ?? ""}
                    onChange={(e) => void change(() => access.mapAgent(a.id, e.currentTarget.value), `${a.name} uses ${e.currentTarget.value || "its own sign-in"} now.`)}
                  >
                    <option value="">Its own sign-in</option>
                    <For each={state()?.fits[a.id] ?? []}>{(p) => <option value={p}>{state()?.providers.find((x) => x.id === p)?.name ?? p}</option>}</For>
                  </select>
                </label>
                <label class="row">
                  <input
                    type="checkbox"
                    checked={state()?.helpers.includes(a.id) ?? false}
                    onChange={(e) => void change(() => access.setHelpers(a.id, e.currentTarget.checked), "Helpers changed.")}
                  />
                  <span>Helpers</span>
                </label>
              </Show>
            </div>
          </div>
        )}
      </For>

      <Show when={state.error}>
        <p class="error">{sentenceOf(state.error)}</p>
      </Show>
      <NotInstalled agents={agents()?.agents ?? []} />
      <RewriteHooks />
      <h3>Costs today</h3>
      <Show when={costs()} keyed>
        {(v: Costs | { failed: string }) => {
          // The costs are Corvex's record: without it here that is a note.
          if ("failed" in v) return companionState() === "missing" ? <p class="quiet">Costs are recorded by Corvex, which isn't installed on this computer.</p> : <p class="error">{v.failed}</p>;
          if (!v.available) return <p class="quiet">No cost record yet.</p>;
          return (
            <table class="plain-table">
              <tbody>
                <For each={v.per_model}>
                  {(m) => (
                    <tr>
                      <td>{m.model}</td>
                      <td>{m.requests} requests</td>
                      <td>
                        ${m.cost_usd.toFixed(2)}
                        {m.pricing_estimated ? " (estimated)" : ""}
                      </td>
                    </tr>
                  )}
                </For>
                <tr>
                  <th>Total</th>
                  <td />
                  <th>${v.total_usd.toFixed(2)}</th>
                </tr>
              </tbody>
            </table>
          );
        }}
      </Show>
      <For each={slotComponents("agents-models")}>{(Part) => <Part />}</For>
    </div>
  );
}
