// The open pull requests of a project's forge, polled while shown (and in
// automatic mode while the app runs, autoPoll.ts): their
// pipelines, conflicts, sizes and reviews; the poller's automatic mode and
// the records of what it merged, refused and updated; a request's review
// with its files, verdicts, self-check shots and merge; failed jobs handed
// to the agent that owns the branch.
import { For, Show, createEffect, createMemo, createResource, createSignal, onCleanup, onMount } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import { sentenceOf } from "../bridge";
import type { Mr, PrDetail } from "../bridge/commands/forges";
import type { PollAnswer } from "../bridge/commands/cloudCommands";
import { type Session, sessions } from "../state/sessions";
import { toast } from "../state/toasts";
import { type TabProps, openTab } from "../state/workbench";
import { confirm } from "../ui/dialog";
import { POLL_MS, autoKey, keepRecords, loadRecords, recordsKey, showing } from "./autoPoll";
import { type PollRecord, blockers, count, handCandidates, underBlock, ownerOf, patchLines, pipelineState, pollProblem, recordsOf, sentence, shotsOf, sizeWords, withBranches } from "./model";
import { branchOf, handJob, handToLanding, mergeInOrder, mergeRequest, openOnForge, pollPipelines, postVerdict, readDetail, readHotspots, readLandingSource, readShot, readSignedIn } from "./requests";
import "./forges.css";
import { ErrorLine } from "../ui/ErrorLine";

export function PullRequests(props: TabProps<"prs">) {
  const cwd = () => props.tab.data?.cwd ?? "";
  const host = () => props.tab.data?.host || undefined;
  const at = () => ({ cwd: cwd(), ...(host() ? { host: host()! } : {}) });
  const [auto, setAuto] = createSignal(localStorage.getItem(autoKey(cwd(), host())) === "1");
  const [answer, setAnswer] = createSignal<PollAnswer | null>(null);
  const [polling, setPolling] = createSignal(false);
  const [log, setLog] = createSignal<PollRecord[]>(loadRecords(recordsKey(cwd(), host())));
  const [chosen, setChosen] = createSignal<number | null>(null);

  const poll = async () => {
    if (polling()) return;
    setPolling(true);
    const a = await pollPipelines(at(), auto());
    setAnswer(a);
    const recs = recordsOf(a, Date.now());
    if (recs.length) setLog(keepRecords({ cwd: cwd(), ...(host() ? { host: host()! } : {}) }, recs));
    setPolling(false);
  };
  onMount(() => {
    void poll();
    // While this tab stands, it polls for its project; the background poller
    // skips it. Automatic mode polls even while the window is hidden.
    onCleanup(showing({ cwd: cwd(), ...(host() ? { host: host()! } : {}) }));
    const timer = setInterval(() => {
      if (auto() || document.visibilityState === "visible") void poll();
    }, POLL_MS);
    onCleanup(() => clearInterval(timer));
  });
  const switchAuto = (on: boolean) => {
    setAuto(on);
    localStorage.setItem(autoKey(cwd(), host()), on ? "1" : "0");
    if (on) void poll();
  };
  // Each request keeps its row across polls (matched by number), so a click
  // while a poll lands still reaches the row it was meant for.
  const [rows, setRows] = createStore<{ list: Mr[] }>({ list: [] });
  createEffect(() => {
    const a = answer();
    setRows("list", reconcile(a && a.ok ? a.mrs : [], { key: "number", merge: true }));
  });
  const mrs = () => rows.list;
  const current = () => mrs().find((m) => m.number === chosen());
  // j and k walk the list, as in every list of the workspace.
  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== "j" && e.key !== "k") return;
    const list = mrs();
    if (!list.length) return;
    e.preventDefault();
    const at = list.findIndex((m) => m.number === chosen());
    const next = at < 0 ? 0 : Math.min(list.length - 1, Math.max(0, at + (e.key === "j" ? 1 : -1)));
    setChosen(list[next]!.number);
  };
  const repoOf = () => {
    const a = answer();
    return a && a.ok ? a.repo : cwd();
  };
  // What this view's last poll merged: the forge still lists those requests in that answer.
  const mergedNow = createMemo(() => {
    const a = answer();
    return new Set(a && a.ok ? a.merged.map((r) => r.number) : []);
  });
  const updatedNow = createMemo(() => {
    const a = answer();
    return new Set(a && a.ok ? a.updated.map((r) => r.number) : []);
  });
  // Who the forge says is signed in: the person sees at once whether a
  // verdict or a merge would be theirs, or that the client needs a sign-in.
  const [me] = createResource(at, readSignedIn);
  const problem = () => {
    const a = answer();
    return a && !a.ok ? pollProblem(a.reason) : null;
  };

  return (
    <div class="prs" data-testid="pull-requests">
      <header class="review-head">
        <strong>{answer()?.ok && (answer() as { forge: string }).forge === "gitlab" ? "Merge requests" : "Pull requests"}</strong>
        <Show when={answer()?.ok ? answer() : undefined}>{(a) => <span class="quiet">{(a() as { repo: string }).repo}</span>}</Show>
        <Show when={me()}>
          {(m) => (
            <span class="quiet small" data-testid="signed-in">
              {m().ok ? `signed in as ${(m() as { me: string }).me}` : "not signed in to the forge"}
            </span>
          )}
        </Show>
        <span class="grow" />
        <label class="check" title="Merge accepted requests with a green pipeline and bring conflicting ones up to date">
          <input type="checkbox" checked={auto()} onChange={(e) => switchAuto(e.currentTarget.checked)} data-testid="auto-poll" /> Merge and update automatically
        </label>
        <button onClick={() => void poll()} disabled={polling()}>
          {polling() ? "Polling…" : "Poll now"}
        </button>
      </header>
      <Show when={problem()}>
        {(p) => (
          <div class="pad error" role="alert" data-testid="poll-problem">
            <p>{p().text}</p>
            <Show when={p().hint}>
              <p class="small">{p().hint}</p>
            </Show>
          </div>
        )}
      </Show>
      <div class="review-body">
        <div class="pr-list">
          <ul class="review-files wide" tabindex="0" aria-label="Open requests" data-testid="pr-list" onKeyDown={onListKey}>
            <For each={mrs()} fallback={<li class="quiet pad">{answer() ? "No open request." : "Asking the forge…"}</li>}>
              {(m) => {
                // The row stays while its request changes: its words follow.
                const p = () => pipelineState(m);
                const blocks = () => blockers(m);
                return (
                  <li class={chosen() === m.number ? "file active pr" : "file pr"} onClick={() => setChosen(m.number)} data-number={m.number}>
                    <div class="row">
                      <strong>{m.ref}</strong>
                      <span class="pr-title">{m.title}</span>
                      <span class="grow" />
                      <Show when={mergedNow().has(m.number)}>
                        <span class="tone ok">merged</span>
                      </Show>
                      <Show when={updatedNow().has(m.number)}>
                        <span class="tone ok" title="Its branch now holds its target; the forge checks it again">brought up to date</span>
                      </Show>
                      <span class={`tone ${p().tone}`} title="Its pipeline">{p().text}</span>
                    </div>
                    <div class="row quiet small">
                      <code>{m.branch}</code> → <code>{m.target}</code>
                      <For each={m.labels}>{(l) => <span class="badge">{l}</span>}</For>
                      <Show when={m.review}>
                        <span class={m.review === "approved" ? "tone ok" : "tone bad"}>{m.review === "approved" ? "approved" : "changes asked"}</span>
                      </Show>
                      <Show when={m.size}>
                        {(size) => <span class={sizeWords(size()).over ? "tone bad" : ""}>{sizeWords(size()).text}</span>}
                      </Show>
                    </div>
                    <Show when={blocks().length}>
                      <div class="warn small">{blocks().join(" · ")}</div>
                    </Show>
                  </li>
                );
              }}
            </For>
          </ul>
          <details class="scm-more" open={log().length > 0}>
            <summary>What the poller did ({log().length})</summary>
            <ul class="plain">
              <For each={log()} fallback={<li class="quiet">Nothing yet.</li>}>
                {(r) => (
                  <li class={`rec ${r.kind}`}>
                    <span class="quiet">{new Date(r.at).toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" })}</span> {r.text}
                  </li>
                )}
              </For>
            </ul>
          </details>
        </div>
        <section class="review-file">
          {/* One review per request: what was typed or answered for one never shows on another. */}
          <Show when={current() ? chosen() : null} keyed fallback={<p class="quiet pad">Choose a request to review it.</p>}>
            {(_n: number) => {
              // The request as last listed, kept while a new poll drops it.
              const mr = createMemo<Mr>((prev) => current() ?? prev, current()!);
              return <Detail mr={mr()} repo={repoOf()} at={at()} onChanged={() => void poll()} onChoose={setChosen} />;
            }}
          </Show>
        </section>
      </div>
    </div>
  );
}

function Detail(props: { mr: Mr; repo: string; at: { cwd: string; host?: string }; onChanged: () => void; onChoose: (n: number) => void }) {
  const [detail, { refetch }] = createResource(
    () => props.mr.number,
    (number) => readDetail(props.at, number),
  );
  const [busy, setBusy] = createSignal(false);
  const [outcome, setOutcome] = createSignal<{ ok: boolean; text: string } | null>(null);
  const [reason, setReason] = createSignal("");
  // Ready means ready by itself and nothing open under it.
  const blockOf = (d: Extract<PrDetail, { ok: true }>) => d.merge_block ?? underBlock(props.mr.ref, d.under);
  const mergeable = (d: Extract<PrDetail, { ok: true }>) => d.merge_ok && !underBlock(props.mr.ref, d.under);
  const act = async (what: string, f: () => Promise<{ ok: boolean; reason?: string }>) => {
    setBusy(true);
    setOutcome(null);
    try {
      const r = await f();
      setOutcome(r.ok ? { ok: true, text: what } : { ok: false, text: r.reason ?? "The forge refused it." });
      if (r.ok) props.onChanged();
    } catch (error) {
      setOutcome({ ok: false, text: sentenceOf(error) });
    } finally {
      setBusy(false);
      void refetch();
    }
  };
  const verdict = (accept: boolean) =>
    act(accept ? "Your verdict was posted: accept." : "Your verdict was posted: changes asked.", () => postVerdict(props.at, props.mr, accept, reason()));
  const merge = async () => {
    if (!(await confirm({ title: `Merge ${props.mr.ref}?`, body: `${props.mr.title} goes into ${props.mr.target}; its source branch is deleted.`, confirmLabel: "Merge" }))) return;
    await act(`${props.mr.ref} was merged.`, () => mergeRequest(props.at, props.mr));
  };
  const owner = async () => ownerOf(props.mr, await withBranches(props.at.cwd, props.at.host, sessions.list, branchOf));
  // Landing on this computer lands a request's pushed head when its turn comes.
  const [landingSource] = createResource(readLandingSource);
  const land = async () => {
    setBusy(true);
    setOutcome(null);
    setOutcome(await handToLanding(props.mr, () => (props.at.host ? Promise.resolve(undefined) : owner())));
    setBusy(false);
  };
  // A stack merges bottom first, each read again for the head it has now;
  // the first refusal stops it and every step's outcome stays in view.
  const [steps, setSteps] = createSignal<{ ref: string; ok: boolean; text: string }[]>([]);
  const mergeStack = async (top: Extract<PrDetail, { ok: true }>) => {
    setBusy(true);
    setOutcome(null);
    setSteps([]);
    const r = await mergeInOrder(props.at, props.mr, top, (step) => setSteps((l) => [...l, step]));
    if (r.outcome) setOutcome(r.outcome);
    if (r.merged) props.onChanged();
    setBusy(false);
    void refetch();
  };
  // Landing's hints for the request's files: where parallel changes collide.
  const [hot] = createResource(
    () => {
      const d = detail();
      return d && d.ok ? d.files.map((f) => f.path) : null;
    },
    (paths) => readHotspots(props.repo, props.mr.number, paths),
  );
  // No session on the branch: the person picks who gets the job.
  const [picking, setPicking] = createSignal<{ job: { name?: string; log?: string }; to: string } | null>(null);
  const send = async (to: Session, job: { name?: string; log?: string }) => {
    if (await handJob(to, props.mr, job)) setPicking(null);
  };
  const handToAgent = async (job: { name?: string; log?: string }) => {
    const to = await owner();
    if (to) return send(to, job);
    const first = handCandidates(props.at.cwd, props.at.host, sessions.list)[0];
    if (!first) return toast.error(`No open session reads messages (a terminal takes none): start a chat session on ${props.mr.branch} and hand the job to it.`);
    setPicking({ job, to: first.id });
  };
  return (
    <div class="pr-detail">
      <header class="file-head">
        <strong>
          {props.mr.ref} {props.mr.title}
        </strong>
        <span class="quiet small">
          {props.mr.author ? `${props.mr.author} · ` : ""}
          <code>{props.mr.branch}</code> → <code>{props.mr.target}</code> · pipeline {pipelineState(props.mr).text}
        </span>
        <span class="grow" />
        <button class="ghost" onClick={() => void openOnForge(props.mr.url)}>
          Open on the forge
        </button>
      </header>
      <Show when={outcome()}>
        <p class={outcome()!.ok ? "scm-outcome ok" : "scm-outcome error"} role={outcome()!.ok ? "status" : "alert"}>
          {outcome()!.text}
        </p>
      </Show>
      <Show when={props.mr.pipeline?.failed_jobs?.length || props.mr.pipeline?.jobs_error}>
        <section class="pad jobs">
          <h3>Failed jobs</h3>
          <Show when={props.mr.pipeline?.jobs_error}>
            <p class="quiet">{props.mr.pipeline!.jobs_error}</p>
          </Show>
          <For each={props.mr.pipeline?.failed_jobs ?? []}>
            {(j) => (
              <details open>
                <summary>
                  {j.name || "job"}{" "}
                  <button class="small" data-testid="hand-to-agent" onClick={(e) => { e.preventDefault(); void handToAgent(j); }}>
                    Hand it to the agent
                  </button>
                </summary>
                <Show when={picking()?.job === j ? picking() : null}>
                  {(p) => (
                    <div class="row pick" data-testid="hand-pick">
                      <span class="small">No open session works on {props.mr.branch}. Hand it to</span>
                      <select aria-label="Session" value={p().to} onChange={(e) => setPicking({ job: j, to: e.currentTarget.value })}>
                        <For each={handCandidates(props.at.cwd, props.at.host, sessions.list)}>{(s) => <option value={s.id}>{s.title}</option>}</For>
                      </select>
                      <button
                        class="primary small"
                        onClick={() => {
                          const to = sessions.list.find((s) => s.id === p().to);
                          if (to) void send(to, j);
                        }}
                      >
                        Hand it over
                      </button>
                      <button class="ghost small" onClick={() => setPicking(null)}>
                        Cancel
                      </button>
                    </div>
                  )}
                </Show>
                <pre class="log">{(j.log ?? "").split("\n").slice(-60).join("\n")}</pre>
              </details>
            )}
          </For>
        </section>
      </Show>
      <Show when={detail.error}>
        <p class="error pad">{pollProblem(sentenceOf(detail.error)).text}</p>
      </Show>
      <Show when={detail()}>
        {(d) => (
          <Show when={d().ok ? (d() as Extract<PrDetail, { ok: true }>) : undefined} fallback={<ErrorLine sentence={pollProblem((d() as { reason: string }).reason).text} class="pad" />}>
            {(v) => (
              <div class="pad">
                <Show when={v().description.trim()}>
                  <pre class="description">{v().description}</pre>
                </Show>
                <div class="row verdict">
                  <Show when={v().verdict} fallback={<span class="quiet">No verdict for this head yet.</span>}>
                    <span class={v().verdict === "accept" ? "tone ok" : "tone bad"}>
                      {v().verdict === "accept" ? "Accepted" : "Changes asked"} by {v().verdict_by ?? "someone"}
                    </span>
                  </Show>
                  <span class="grow" />
                  <input placeholder="Why (optional)" value={reason()} onInput={(e) => setReason(e.currentTarget.value)} aria-label="Reason" />
                  <button onClick={() => void verdict(true)} disabled={busy()} class="primary" data-testid="accept">
                    Accept
                  </button>
                  <button onClick={() => void verdict(false)} disabled={busy()} data-testid="ask-changes">
                    Ask for changes
                  </button>
                  <button onClick={() => void merge()} disabled={busy() || !mergeable(v())} title={blockOf(v()) ?? "Merge it now"} data-testid="merge">
                    Merge
                  </button>
                  <Show when={!props.at.host && landingSource()?.source === "local"}>
                    <button onClick={() => void land()} disabled={busy() || v().verdict === "changes"} title="Hand its pushed head to Landing on this computer" data-testid="land">
                      Land
                    </button>
                    <button class="ghost" onClick={() => openTab({ key: "landing", kind: "landing", title: "Landing" })}>
                      Open Landing
                    </button>
                  </Show>
                </div>
                <Show when={v().under.state === "open" || v().under.state === "loop" ? (v().under as { prs: Mr[] }).prs : null}>
                  {(below) => (
                    <div class="stacked" data-testid="stacked">
                      <span>
                        {"Stacked on "}
                        <For each={below()}>
                          {(b, i) => (
                            <>
                              {i() ? ", " : ""}
                              <button class="link" onClick={() => props.onChoose(b.number)}>
                                {b.ref} {b.title}
                              </button>
                            </>
                          )}
                        </For>
                        {`: ${below().length === 1 ? "it merges" : "they merge"} first.`}
                      </span>
                      <button class="primary" onClick={() => void mergeStack(v())} disabled={busy()} data-testid="merge-stack">
                        Merge the stack in order
                      </button>
                    </div>
                  )}
                </Show>
                <Show when={steps().length}>
                  <ul class="plain stack-steps">
                    <For each={steps()}>{(st) => <li class={st.ok ? "rec merged" : "rec refused"}>{st.text}</li>}</For>
                  </ul>
                </Show>
                <Show when={blockOf(v())}>
                  {(b) => <p class="warn small" data-testid="merge-block">{sentence("Not ready to merge: ", b())}</p>}
                </Show>
                <Show when={props.mr.size?.over}>
                  <p class="warn small">
                    {props.mr.size!.lines} changed lines, over the cap of {props.mr.size!.cap}. {props.mr.size!.split ?? ""}
                  </p>
                </Show>
                <Show when={v().mine && !props.mr.agent}>
                  <p class="quiet small">This is your own request: your own verdict on it does not count.</p>
                </Show>
                <Show when={v().self_check}>
                  {(c) => (
                    <details class="self-check">
                      <summary>Self-check in a browser, by {c().by || "someone"}</summary>
                      <pre class="description">{c().body}</pre>
                    </details>
                  )}
                </Show>
                <Shots shots={shotsOf(v().self_check?.body ?? "")} at={props.at} />
                <h3>{count(v().files.length, "file")} changed</h3>
                <For each={v().files}>
                  {(f) => (
                    <details class="pr-file" open={v().files.length <= 8}>
                      <summary>
                        <code>{f.path}</code> <span class="quiet">{f.status}</span> <span class="add">+{f.added}</span> <span class="del">−{f.deleted}</span>
                        {f.generated ? <span class="badge">generated</span> : null}
                      </summary>
                      <Show when={hot()?.get(f.path)}>
                        {(h) => (
                          <p class="hot-hint small" data-testid="hot-hint">
                            <span class="badge hot">hotspot</span> {h()}
                          </p>
                        )}
                      </Show>
                      <Show when={!f.not_shown} fallback={<p class="quiet">There is no text to show for this file.</p>}>
                        <pre class="patch">
                          <For each={patchLines(f.diff)}>{(l) => <span class={`pl ${l.kind}`}>{l.text + "\n"}</span>}</For>
                        </pre>
                        <Show when={f.truncated}>
                          <p class="quiet small">Only the first 3,000 lines are shown.</p>
                        </Show>
                      </Show>
                    </details>
                  )}
                </For>
              </div>
            )}
          </Show>
        )}
      </Show>
    </div>
  );
}

function Shots(props: { shots: { secret: string; file: string }[]; at: { cwd: string; host?: string } }) {
  const [shown, setShown] = createSignal<Record<string, string>>({});
  const load = async (s: { secret: string; file: string }) => {
    const shot = await readShot(props.at, s);
    if (shot) setShown((m) => ({ ...m, [s.file]: shot }));
  };
  return (
    <Show when={props.shots.length}>
      <h3>Self-check shots</h3>
      <div class="shots">
        <For each={props.shots}>
          {(s) => (
            <Show when={shown()[s.file]} fallback={<button onClick={() => void load(s)}>Show {s.file}</button>}>
              <img src={shown()[s.file]} alt={s.file} />
            </Show>
          )}
        </For>
      </div>
    </Show>
  );
}
