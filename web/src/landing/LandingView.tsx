// The Landing merge queue: where its status comes from (the team's service
// or the Landing host on this computer), the trunk freeze, each project's
// queue in line with every change's state, what landed, and landing a
// change or following one.
import { For, Show, createSignal, onCleanup, onMount } from "solid-js";
import { invoke, listen, sentenceOf } from "../bridge";
import type { LandingAnswer } from "../bridge/commands/landing";
import { toast } from "../state/toasts";
import { STATE_WORD, dayLine, inLine, stateTone, whereLine } from "./model";
import "./landing.css";

export function LandingView() {
  const [answer, setAnswer] = createSignal<LandingAnswer | null>(null);
  const [source, setSource] = createSignal<{ source: string | null; url?: string | null; token_env?: string | null } | null>(null);
  const [editing, setEditing] = createSignal(false);
  const [url, setUrl] = createSignal("");
  const [tokenEnv, setTokenEnv] = createSignal("");
  const [sourceError, setSourceError] = createSignal("");
  const load = async () => {
    try {
      setAnswer(await invoke("landing_status"));
    } catch (error) {
      setAnswer({ ok: false, present: true, source: null, status: null, error: sentenceOf(error) });
    }
  };
  onMount(() => {
    void load();
    invoke("landing_source").then(setSource, (e: unknown) => setSourceError(sentenceOf(e)));
    onCleanup(listen("landing-status", (a) => setAnswer(a)));
  });
  const saveSource = async () => {
    setSourceError("");
    try {
      setSource(await invoke("landing_source_set", { ...(url().trim() ? { url: url().trim() } : {}), ...(tokenEnv().trim() ? { tokenEnv: tokenEnv().trim() } : {}) }));
      setEditing(false);
      void load();
    } catch (error) {
      setSourceError(sentenceOf(error));
    }
  };
  return (
    <div class="landing" data-testid="landing">
      <header class="review-head">
        <strong>Landing</strong>
        <span class="quiet">
          {source()?.source === "team" ? `from the team's service ${source()?.url ?? ""}` : source()?.source === "local" ? "from the Landing host on this computer" : "not set up"}
        </span>
        <span class="grow" />
        <button class="ghost" onClick={() => { setUrl(source()?.url ?? ""); setTokenEnv(source()?.token_env ?? ""); setEditing(!editing()); }}>
          Source…
        </button>
        <button class="ghost" onClick={() => void load()}>
          Refresh
        </button>
      </header>
      <Show when={editing()}>
        <div class="pad field landing-source">
          <label>
            Team address <input value={url()} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="https://…" aria-label="Team address" />
          </label>
          <label>
            Token variable <input value={tokenEnv()} onInput={(e) => setTokenEnv(e.currentTarget.value)} placeholder="LANDING_TOKEN" aria-label="Token variable" />
          </label>
          <p class="quiet small">Leave the address empty to use the Landing host on this computer. The token is read from that environment variable, never stored here.</p>
          <div class="row">
            <button class="primary" onClick={() => void saveSource()}>
              Save
            </button>
            <button onClick={() => setEditing(false)}>Cancel</button>
          </div>
        </div>
      </Show>
      <Show when={sourceError()}>
        <p class="pad error" role="alert">
          {sourceError()}
        </p>
      </Show>
      <Show when={answer()}>
        {(a) => (
          <>
            <Show when={a().error}>
              <p class={a().stale ? "pad warn" : "pad error"} role="alert">
                {a().error}
              </p>
            </Show>
            <Show when={!a().present}>
              <p class="pad quiet">No Landing status yet: set a team address, or run the Landing host on this computer.</p>
            </Show>
            <Show when={a().status}>
              {(s) => (
                <div class="landing-body">
                  <Show when={s().frozen}>
                    {(f) => (
                      <div class="frozen" role="status">
                        The trunk is frozen{f().source === "cloud" ? " for the whole team" : ""}
                        {f().since ? ` since ${f().since}` : ""}
                        {f().reason ? `: ${f().reason}` : "."}
                      </div>
                    )}
                  </Show>
                  <p class="quiet small pad">Status of {s().generated_at || "an unknown time"}{s().mode ? ` · ${s().mode}` : ""}</p>
                  <For each={s().projects} fallback={<p class="pad quiet">Landing serves no project yet.</p>}>
                    {(p) => (
                      <section class="landing-project">
                        <header class="row">
                          <strong>{p.name}</strong>
                          <span class="quiet">
                            → {p.target_branch} · trunk {p.trunk_state || "unknown"}
                          </span>
                          <span class="grow" />
                          <span class="quiet">{dayLine(p)}</span>
                        </header>
                        <table class="queue">
                          <tbody>
                            <For each={inLine(p.queue)} fallback={<tr><td class="quiet">The queue is empty.</td></tr>}>
                              {(e) => (
                                <tr data-number={e.number}>
                                  <td>
                                    <span class={`tone ${stateTone(e.state)}`}>{STATE_WORD[e.state]}</span>
                                  </td>
                                  <td>
                                    <strong>{p.forge === "gitlab" ? "!" : "#"}{e.number}</strong> {e.title}
                                  </td>
                                  <td class="quiet">{e.branch ?? ""}</td>
                                  <td class="quiet">{whereLine(e)}{e.held ? ` · held: ${e.held}` : ""}</td>
                                </tr>
                              )}
                            </For>
                          </tbody>
                        </table>
                        <Show when={p.landed.length}>
                          <p class="quiet small">
                            Landed lately: {p.landed.slice(0, 10).map((l) => `#${l.number}${l.seconds !== null ? ` in ${Math.round(l.seconds / 60)} min` : ""}`).join(", ")}
                          </p>
                        </Show>
                      </section>
                    )}
                  </For>
                </div>
              )}
            </Show>
          </>
        )}
      </Show>
      <LandForm />
    </div>
  );
}

// Landing one change of a task through the Landing host, and following a
// change by its number.
function LandForm() {
  const [task, setTask] = createSignal("");
  const [number, setNumber] = createSignal("");
  const [sha, setSha] = createSignal("");
  const [branch, setBranch] = createSignal("");
  const [where, setWhere] = createSignal<string | null>(null);
  const num = () => (/^\d+$/.test(number().trim()) ? Number(number().trim()) : null);
  const land = async () => {
    if (num() === null) return toast.error("Give the change's number.");
    try {
      await invoke("weave_land", { task: task().trim(), number: num()!, headSha: sha().trim(), ...(branch().trim() ? { branch: branch().trim() } : {}) });
      toast.done(`Asked Landing to land #${num()}.`);
      void follow();
    } catch (error) {
      toast.error(error);
    }
  };
  const follow = async () => {
    if (num() === null) return;
    const r = await invoke("landing_task", { number: num()!, ...(branch().trim() ? { branch: branch().trim() } : {}) }).catch((e: unknown) => ({ error: sentenceOf(e) }));
    if ("error" in r) setWhere(r.error);
    else setWhere(r.found ? `${r.landing.project}: ${whereLine(r.landing)}` : "Landing does not know this change.");
  };
  return (
    <details class="scm-more land-form">
      <summary>Land a change or follow one</summary>
      <div class="row wrap">
        <input placeholder="Task id" value={task()} onInput={(e) => setTask(e.currentTarget.value)} aria-label="Task id" />
        <input placeholder="Number" value={number()} onInput={(e) => setNumber(e.currentTarget.value)} aria-label="Change number" size={6} />
        <input placeholder="Head commit" value={sha()} onInput={(e) => setSha(e.currentTarget.value)} aria-label="Head commit" />
        <input placeholder="Branch (optional)" value={branch()} onInput={(e) => setBranch(e.currentTarget.value)} aria-label="Branch" />
        <button class="primary" onClick={() => void land()} disabled={!task().trim() || !sha().trim() || num() === null}>
          Land
        </button>
        <button onClick={() => void follow()} disabled={num() === null}>
          Where is it?
        </button>
      </div>
      <Show when={where()}>
        <p>{where()}</p>
      </Show>
    </details>
  );
}
