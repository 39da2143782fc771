// The Landing merge queue: where its status comes from (the team's service
// or the Landing host on this computer), the trunk freeze, each project's
// queue in line with every change's state, what landed, and landing a
// change or following one.
import { For, Show, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { listen, sentenceOf } from "../bridge";
import type { LandingAnswer, LandingSnapshot } from "../bridge/commands/landing";
import { toast } from "../state/toasts";
import { type Followed, follow, followed, learned, taskName, unfollow } from "../state/lands";
import { STATE_WORD, type Where, dayLine, inLine, locate, stateTone, when, whereLine } from "./model";
import { askToLand, findLanding, readHostLands, readLandingSource, readLandingStatus, setLandingSource } from "./store";
import "./landing.css";
import { ErrorLine } from "../ui/ErrorLine";

export function LandingView() {
  const [answer, setAnswer] = createSignal<LandingAnswer | null>(null);
  const [source, setSource] = createSignal<{ source: string | null; url?: string | null; token_env?: string | null } | null>(null);
  const [editing, setEditing] = createSignal(false);
  const [url, setUrl] = createSignal("");
  const [tokenEnv, setTokenEnv] = createSignal("");
  const [sourceError, setSourceError] = createSignal("");
  // The poller's event can overtake an answer read before it: that answer is older, and dropped.
  let heard = 0;
  const load = async () => {
    const asked = heard;
    const got = await readLandingStatus();
    if (heard === asked) setAnswer(got);
  };
  onMount(() => {
    void load();
    readLandingSource().then(setSource, (e: unknown) => setSourceError(sentenceOf(e)));
    onCleanup(
      listen("landing-status", (a) => {
        heard++;
        setAnswer(a);
      }),
    );
  });
  const saveSource = async () => {
    setSourceError("");
    try {
      setSource(await setLandingSource(url().trim(), tokenEnv().trim()));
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
      </header>
      <Show when={editing()}>
        <div class="pad field landing-source">
          <label>
            Team address <input value={url()} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="https://…" aria-label="Team address" />
          </label>
          <label>
            Token variable <input value={tokenEnv()} onInput={(e) => setTokenEnv(e.currentTarget.value)} placeholder="CORVEX_LANDING_TOKEN" aria-label="Token variable" />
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
                        {f().since ? ` since ${when(f().since)}` : ""}
                        {f().reason ? `: ${f().reason!.replace(/[.]$/, "")}.` : "."}
                        <span class="small"> Changes asked to land wait in line until it thaws.</span>
                      </div>
                    )}
                  </Show>
                  <p class="quiet small pad">Updated {when(s().generated_at) || "at an unknown time"}{s().mode ? ` · ${s().mode}` : ""}</p>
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
      <LandForm status={() => answer()?.status ?? null} local={source()?.source === "local"} />
    </div>
  );
}

// Landing a change through the Landing host on this computer, and following
// changes to their end: each followed change's place is read from every
// status the poller sends, and its end is said once.
function LandForm(props: { status: () => LandingSnapshot | null; local: boolean }) {
  const [task, setTask] = createSignal("");
  const [number, setNumber] = createSignal("");
  const [sha, setSha] = createSignal("");
  const [page, setPage] = createSignal("");
  const [branch, setBranch] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const num = () => (/^\d+$/.test(number().trim()) ? Number(number().trim()) : null);
  const whereOf = (f: Followed): Where | null => locate(props.status(), f.number, f.project) ?? f.asked;
  // The host's own lands, asked when the view opens and with every new
  // status: a land it took shows before the status lists the change.
  const askHost = async () => {
    const tasks = followed().filter((f) => f.task && !locate(props.status(), f.number, f.project));
    if (!tasks.length) return;
    const r = await readHostLands(tasks.map((f) => ({ id: f.task!, number: f.number })));
    if (!r || !r.present || !r.ok) return;
    for (const f of tasks) {
      const t = r.tasks[f.task!];
      if (t && "landing" in t) learned(f.task!, f.number, { project: t.landing.project, state: t.landing.state, position: t.landing.position, reason: t.landing.reason, since: t.landing.since });
    }
  };
  createEffect(on(props.status, () => void askHost()));
  const land = async () => {
    if (num() === null) return setError("Give the change's number.");
    setError("");
    setBusy(true);
    const name = taskName(task()) || `land-${num()}`;
    try {
      const r = await askToLand({ task: name, number: num()!, headSha: sha().trim(), branch: branch().trim(), url: page().trim() });
      const at = r.found ? { project: r.landing.project, state: r.landing.state, position: r.landing.position, reason: r.landing.reason, since: r.landing.since } : null;
      follow({ number: num()!, project: at?.project ?? null, task: name, asked: at });
      toast.done(`Asked Landing to land #${num()}.`);
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  const find = async () => {
    if (num() === null) return;
    setError("");
    try {
      const r = await findLanding(num()!, branch().trim());
      if (!r.found) return setError(`Landing does not know #${num()} yet.`);
      const l = r.landing;
      follow({ number: l.number, project: l.project, task: null, asked: { project: l.project, state: l.state, position: l.position, reason: l.reason, since: l.since } });
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  return (
    // Lands go to the Landing host on this computer: with the status from
    // elsewhere the form waits folded.
    <details class="land-form pad" data-testid="land-form" open={props.local || followed().length > 0}>
      <summary>
        <h3>Land a change</h3>
      </summary>
      <p class="quiet small">Landing on this computer takes the pushed head of a request and lands it when its turn comes. Give its page, or its branch when Landing already lists it.</p>
      <div class="row wrap">
        <input placeholder="Number" value={number()} onInput={(e) => setNumber(e.currentTarget.value)} aria-label="Change number" size={6} />
        <input placeholder="Head commit (40 hex digits)" value={sha()} onInput={(e) => setSha(e.currentTarget.value)} aria-label="Head commit" size={42} />
        <input placeholder="Request page https://…" value={page()} onInput={(e) => setPage(e.currentTarget.value)} aria-label="Request page" size={36} />
        <input placeholder="Branch (optional)" value={branch()} onInput={(e) => setBranch(e.currentTarget.value)} aria-label="Branch" />
        <input placeholder="Task (optional)" value={task()} onInput={(e) => setTask(e.currentTarget.value)} aria-label="Task" />
        <button class="primary" onClick={() => void land()} disabled={busy() || !sha().trim() || num() === null} data-testid="land">
          {busy() ? "Asking…" : "Land"}
        </button>
        <button onClick={() => void find()} disabled={num() === null} data-testid="follow">
          Follow
        </button>
      </div>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
      <Show when={followed().length}>
        <h3>Followed changes</h3>
        <ul class="plain followed">
          <For each={followed()}>
            {(f) => {
              const w = () => whereOf(f);
              return (
                <li data-number={f.number} data-state={w()?.state ?? "unknown"}>
                  <span class={`tone ${w() ? stateTone(w()!.state) : "quiet"}`}>{w() ? STATE_WORD[w()!.state] : "not listed"}</span>{" "}
                  <strong>#{f.number}</strong> {w()?.title ?? ""} <span class="quiet">{w()?.project ?? f.project ?? ""}</span>{" "}
                  <span>
                    {w() ? whereLine(w()!) : "Landing does not list it yet."}
                    {w() && !locate(props.status(), f.number, f.project) ? <span class="quiet"> · as the host said; its status does not list it yet</span> : null}
                  </span>
                  <button class="ghost small" title="Stop following it" onClick={() => unfollow(f)}>
                    ×
                  </button>
                </li>
              );
            }}
          </For>
        </ul>
      </Show>
    </details>
  );
}
