// Moving work to a host and back, and host sync per worktree. A move shows
// its preflight (secret-like files first) and waits for the person; nothing
// moves before that.
import { For, Show, createEffect, createResource, createSignal, onCleanup } from "solid-js";
import { sentenceOf } from "../bridge";
import type { HostRegistry } from "../bridge/commands/hostSetup";
import type { SyncTarget, SyncTick } from "../bridge/commands/moves";
import { isUnder } from "../state/paths";
import { sessionById, sessions } from "../state/sessions";
import { toast } from "../state/toasts";
import { carryOut, planEverything as planAll, planOrchestrator, type EverythingPlan, type MoveOutcome, type Stay } from "./everything";
import { moveLabel, distinctTops, followed, preflightLines, saveFollowed, unfollow } from "./moves";
import { bringFromHost, endMovedRun, freshenOnHost, gitTops, leaveMovedRun, moveFolderBack, preflightFolderBack, readBacksPending, syncTick } from "./movesStore";
import { moveRequest, setMoveRequest } from "./request";
import { homeFor, moveBack as bringSession, planBack, planGroup, txLine, txOf, type BackPlanned, type GroupPlan } from "./sessionMove";

const SYNC_EVERY_MS = 60_000;

interface Planned {
  top: string;
  plan: GroupPlan | null;
  refused: string | null;
  outcome: string | null;
}

interface Back {
  id: string;
  plan: BackPlanned | null;
  refused: string | null;
  outcome: string | null;
}

// What a folder's move came to, in the person's words.
function outcomeOf(r: Planned, out: MoveOutcome): string | null {
  const f = out.folders.find((x) => x.folder === r.top);
  if (!f) return null;
  if (f.why) return f.why;
  const ids = new Set(r.plan!.group.map((g) => g.session.id));
  const failed = out.not_moved.filter((n) => ids.has(n.key));
  const n = ids.size - failed.length;
  const carried = n ? ` with ${n} session${n === 1 ? "" : "s"}` : "";
  const tx = f.transcript_bytes ? `; ${f.transcript_bytes} bytes of conversation went over` : "";
  return `Moved to ${f.to}${carried}${f.pushed ? " (pushed first)" : ""}${tx}.${failed.map((x) => ` ${x.session}: ${x.why}`).join("")}`;
}

export function MovesPanel(props: { registry: HostRegistry }) {
  // The folders planned to move, and the sessions that stay, with why.
  const [planned, setPlannedRows] = createSignal<Planned[] | null>(null);
  const [stays, setStays] = createSignal<Stay[]>([]);
  const [planAlias, setPlanAlias] = createSignal("");
  // Set while a move waits for turns to end: the person may cut it short.
  const [waitingTurns, setWaitingTurns] = createSignal<AbortController | null>(null);
  const setPlanned = (rows: Planned[] | null, alias = planAlias(), stay: Stay[] = []) => {
    setPlannedRows(rows);
    setPlanAlias(alias);
    setStays(rows ? stay : []);
  };
  const [moving, setMoving] = createSignal<string | null>(null);
  const [list, setList] = createSignal<SyncTarget[]>(followed());
  const [tick, setTick] = createSignal<SyncTick | { failed: string } | null>(null);
  const [backSay, setBackSay] = createSignal<Record<string, string>>({});
  const [backs, setBacks] = createSignal<Back[]>([]);
  const [pendingSay, setPendingSay] = createSignal<Record<number, string>>({});
  const [pending, { refetch: refetchPending }] = createResource(readBacksPending);
  const onHosts = () => sessions.list.filter((s) => s.host);
  // "local" is this computer: nothing to move everything to.
  const target = () => (props.registry.default === "local" ? "" : props.registry.default);

  const keep = (next: SyncTarget[]) => {
    setList(next);
    saveFollowed(next);
  };

  // The preflight of the folder of each session to move, with the sessions
  // that go with it; an Orchestrator conversation goes with all of its own.
  async function plan(alias: string, picked: string[]) {
    setMoving("Finding the folders…");
    try {
      const chosen = picked.map((id) => sessionById(id)).filter((s) => !!s);
      const cwds = chosen.filter((s) => !s.orchestrator).map((s) => s.cwd);
      const tops = cwds.length ? distinctTops(await gitTops(cwds)) : [];
      const rows: Planned[] = [];
      let stay: Stay[] = [];
      for (const top of tops) {
        setMoving(`Checking ${top}…`);
        try {
          rows.push({ top, plan: await planGroup(alias, top, sessions.list), refused: null, outcome: null });
        } catch (error) {
          rows.push({ top, plan: null, refused: sentenceOf(error), outcome: null });
        }
      }
      if (chosen.some((s) => s.orchestrator)) {
        setMoving("Checking the Orchestrator's folder…");
        try {
          const q = await planOrchestrator(alias, sessions.list.filter((s) => s.orchestrator && !s.host && s.state !== "ended"));
          if (Array.isArray(q)) stay = q;
          else rows.push({ top: q.top, plan: q, refused: null, outcome: null });
        } catch (error) {
          rows.push({ top: "the Orchestrator's folder", plan: null, refused: sentenceOf(error), outcome: null });
        }
      }
      setPlanned(rows, alias, stay);
    } catch (error) {
      toast.error(error);
    } finally {
      setMoving(null);
    }
  }

  // Everything, as the Orchestrator's own move plans it: every live session
  // here by its folder, the Orchestrator's conversations by theirs.
  async function planEverything() {
    const alias = target();
    if (!alias) return toast.error("Choose a default host first.");
    setMoving("Finding the folders…");
    try {
      const p: EverythingPlan = await planAll(alias);
      if (!p.groups.length && !p.refused.length && !p.stays.length) return toast.info("No session on this computer to move.");
      const rows: Planned[] = [
        ...p.groups.map((g) => ({ top: g.top, plan: g, refused: null, outcome: null })),
        ...p.refused.map((r) => ({ top: r.top, plan: null, refused: r.why, outcome: null })),
      ];
      setPlanned(rows, alias, p.stays);
    } catch (error) {
      toast.error(error);
    } finally {
      setMoving(null);
    }
  }

  async function moveAll() {
    const rows = planned();
    if (!rows) return;
    const go = rows.filter((r) => r.plan && !r.plan.preflight.blocked && !r.outcome);
    if (!go.length) return;
    const alias = planAlias();
    try {
      const now = new AbortController();
      const out = await carryOut(
        { alias, groups: go.map((r) => r.plan!), refused: [], stays: [] },
        { progress: (say) => setMoving(say), now: now.signal, waiting: (yes) => setWaitingTurns(yes ? now : null) },
      );
      setPlannedRows((now) => now?.map((x) => (go.includes(x) ? { ...x, outcome: outcomeOf(x, out) } : x)) ?? null);
      setList(followed());
      const moved = out.folders.filter((f) => !f.why).length;
      toast.done(`${moved} of ${go.length} folder${go.length === 1 ? "" : "s"} moved to ${alias}, with ${out.moved.length} session${out.moved.length === 1 ? "" : "s"}.`);
    } catch (error) {
      toast.error(error);
    } finally {
      setMoving(null);
    }
  }

  // A session's own move, asked for from the palette.
  createEffect(() => {
    const req = moveRequest();
    if (!req) return;
    setMoveRequest(null);
    const s = sessionById(req.session);
    if (!s) return;
    if (s.host) void planSessionBack(s.id);
    else if (!req.alias) toast.error("Choose a default host first, or add a remote computer.");
    else void plan(req.alias, [s.id]);
  });

  // Sessions on hosts coming back, one by one.
  async function planSessionBack(id: string) {
    const s = sessionById(id);
    if (!s) return;
    const home = homeFor(s, list());
    const row: Back = { id, plan: null, refused: null, outcome: null };
    if (s.orchestrator) {
      setBacks((b) => [...b.filter((x) => x.id !== id), { ...row, refused: `The Orchestrator's conversations do not come back from here; they go on working on ${s.host}.` }]);
      return;
    }
    if (!home) {
      setBacks((b) => [...b.filter((x) => x.id !== id), { ...row, refused: "Where this session came from is not known here, so it has no folder on this computer to go back to." }]);
      return;
    }
    // The earlier answer goes while it is asked again.
    setBacks((b) => b.filter((x) => x.id !== id));
    setMoving(`Checking ${s.cwd} on ${s.host}…`);
    try {
      row.plan = await planBack(id, home);
    } catch (error) {
      row.refused = sentenceOf(error);
    } finally {
      setMoving(null);
    }
    setBacks((b) => [...b.filter((x) => x.id !== id), row]);
  }

  async function bringBack(b: Back) {
    if (!b.plan) return;
    const settle = (outcome: string) => setBacks((all) => all.map((x) => (x.id === b.id ? { ...x, outcome } : x)));
    try {
      const out = await bringSession(b.plan, (say) => setMoving(say));
      const tx = b.plan.plan.transcript ? ` ${out.moved.transcript_bytes} bytes of conversation came back.` : "";
      // The work came back with it: a followed folder with no session left there is no longer followed.
      const t = list().find((x) => x.alias === b.plan!.alias && isUnder(b.plan!.rcwd, x.remote_root));
      if (t && !sessions.list.some((s) => s.host === t.alias && isUnder(s.cwd, t.remote_root))) keep(unfollow(list(), t.alias, t.root));
      settle(out.ended ? `Back on this computer in ${b.plan.cwd}; its run on ${b.plan.alias} has ended.${tx}` : `Back on this computer in ${b.plan.cwd}.${tx} Its run on ${b.plan.alias} did not end: ${out.why}`);
    } catch (error) {
      settle(sentenceOf(error));
    } finally {
      setMoving(null);
      void refetchPending();
    }
  }

  async function endMoved(p: { host: string; id: string; at: number }) {
    setPendingSay((m) => ({ ...m, [p.at]: `Ending its run on ${p.host}…` }));
    try {
      await endMovedRun(p);
      setPendingSay((m) => ({ ...m, [p.at]: "" }));
      toast.done(`Its run on ${p.host} has ended.`);
    } catch (error) {
      setPendingSay((m) => ({ ...m, [p.at]: sentenceOf(error) }));
    }
    void refetchPending();
  }

  async function leaveRunning(p: { host: string; id: string; at: number }) {
    try {
      await leaveMovedRun(p);
      toast.info(`Its run on ${p.host} is left alone; end it there yourself when it is done.`);
    } catch (error) {
      setPendingSay((m) => ({ ...m, [p.at]: sentenceOf(error) }));
    }
    void refetchPending();
  }

  async function moveBack(t: SyncTarget) {
    // Sessions that work in it come back with their conversations, one by one.
    const inside = sessions.list.filter((s) => s.host === t.alias && isUnder(s.cwd, t.remote_root));
    if (inside.length) {
      for (const s of inside) await planSessionBack(s.id);
      return;
    }
    setMoving(`Checking ${t.remote_root} on ${t.alias}…`);
    try {
      const plan = await preflightFolderBack(t);
      if (plan.blocked) {
        setBackSay((m) => ({ ...m, [t.root]: plan.blocked! }));
        return;
      }
      setMoving(`Moving ${t.remote_root} back…`);
      await moveFolderBack(t);
      keep(unfollow(list(), t.alias, t.root));
      setBackSay((m) => ({ ...m, [t.root]: "" }));
      toast.done(`${t.root} is back on this computer.`);
    } catch (error) {
      setBackSay((m) => ({ ...m, [t.root]: sentenceOf(error) }));
    } finally {
      setMoving(null);
      void refetchPending();
    }
  }

  async function runTick(fetch: boolean) {
    if (list().length === 0) return setTick(null);
    try {
      setTick(await syncTick(list(), fetch));
    } catch (error) {
      setTick({ failed: sentenceOf(error) });
    }
  }
  void runTick(false);
  const timer = setInterval(() => void runTick(false), SYNC_EVERY_MS);
  onCleanup(() => clearInterval(timer));

  async function bring(alias: string, path: string, hostPath: string) {
    try {
      toast.done(await bringFromHost(alias, path, hostPath));
    } catch (error) {
      toast.error(error);
    }
    void runTick(false);
  }

  async function freshen(alias: string, rcwd: string) {
    try {
      toast.done(await freshenOnHost(alias, rcwd));
    } catch (error) {
      toast.error(error);
    }
    void runTick(false);
  }

  return (
    <section class="card moves" data-test="moves">
      <div class="row">
        <strong>Moves to a host and back</strong>
        <span class="grow" />
        <button data-test="move-everything" disabled={!!moving() || !target()} onClick={() => void planEverything()}>
          {target() ? `Move everything to ${target()}…` : "Choose a default host first"}
        </button>
      </div>
      <Show when={moving()}>
        <div class="row">
          <p class="quiet grow" data-test="move-progress">
            {moving()}
          </p>
          <Show when={waitingTurns()}>
            {(c) => (
              <button class="small" data-test="move-now" onClick={() => c().abort()}>
                Stop them now and move
              </button>
            )}
          </Show>
        </div>
      </Show>
      <Show when={planned()}>
        {(rows) => (
          <div class="stack" data-test="move-plan">
            <For each={rows()}>
              {(r) => (
                <div class="move-row" data-test="move-folder" data-queen={r.plan?.queen ? "yes" : undefined}>
                  {r.plan?.queen ? <strong>The Orchestrator's conversations</strong> : <code>{r.top}</code>}
                  <Show when={r.refused}>
                    <p class="error">{r.refused}</p>
                  </Show>
                  <Show when={r.plan}>
                    {(p) => {
                      const shown = preflightLines(p().preflight);
                      return (
                        <>
                          <Show when={shown.blocked}>
                            <p class="error" data-test="move-blocked">
                              {shown.blocked}
                            </p>
                          </Show>
                          <ul class="plain quiet">
                            <For each={shown.lines}>{(l) => <li>{l}</li>}</For>
                          </ul>
                          <Show when={p().group.length}>
                            <ul class="plain move-sessions" data-test="move-sessions">
                              <For each={p().group}>
                                {(g) => (
                                  <li>
                                    <strong>{g.session.title}</strong>
                                    <span class="quiet">
                                      {" "}
                                      → <code>{g.rcwd}</code>.{" "}
                                      {g.session.state === "ended" || g.session.state === "failed" || g.session.detached
                                        ? `It has ended; it moves along and starts on ${p().alias} when you start it.`
                                        : `It stops here and starts again on ${p().alias}.`}{" "}
                                      {g.session.agent === "claude" && g.session.agentSessionId ? txLine(txOf(p().preflight, g.session.agentSessionId), "the host") : ""}
                                    </span>
                                  </li>
                                )}
                              </For>
                            </ul>
                          </Show>
                        </>
                      );
                    }}
                  </Show>
                  <Show when={r.outcome}>
                    <p>{r.outcome}</p>
                  </Show>
                </div>
              )}
            </For>
            <Show when={stays().length}>
              <p class="quiet">These stay on this computer:</p>
              <ul class="plain move-sessions" data-test="move-stays">
                <For each={stays()}>
                  {(x) => (
                    <li>
                      <strong>{x.session}</strong> <span class="quiet">{x.why}</span>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
            <div class="row">
              <button
                class="primary"
                data-test="move-confirm"
                disabled={!!moving() || !rows().some((r) => r.plan && !r.plan.preflight.blocked && !r.outcome)}
                onClick={() => void moveAll()}
              >
                {(() => {
                  const go = rows().filter((r) => r.plan && !r.plan.preflight.blocked && !r.outcome);
                  return `${moveLabel(go.length, go.reduce((n, r) => n + r.plan!.group.length, 0))}${go[0] ? ` to ${planAlias()}` : ""}`;
                })()}
              </button>
              <button onClick={() => setPlanned(null)}>Close</button>
            </div>
          </div>
        )}
      </Show>
      <h4>Host sync</h4>
      <For each={list()} fallback={<p class="quiet">No worktree lives on a host yet; folders moved there are followed here.</p>}>
        {(t) => (
          <div class="row sync-row">
            <span class="grow">
              <code>{t.root}</code> ↔ {t.alias}:<code>{t.remote_root}</code>
            </span>
            <button class="small" disabled={!!moving()} onClick={() => void moveBack(t)}>
              Move back
            </button>
            <button class="small" onClick={() => void freshen(t.alias, t.remote_root)}>
              Freshen on the host
            </button>
            <button class="small ghost" onClick={() => keep(unfollow(list(), t.alias, t.root))}>
              Stop following
            </button>
            <Show when={backSay()[t.root]}>
              <p class="error sync-error" data-test="move-back-error">
                {backSay()[t.root]}
              </p>
            </Show>
          </div>
        )}
      </For>
      <Show when={list().length > 0 && tick()} keyed>
        {(v) => {
          if ("failed" in v) return <p class="error">{v.failed}</p>;
          return (
            <>
              <For each={v.drift} fallback={<p class="quiet">Every followed copy follows origin.</p>}>
                {(d) => (
                  <div class="drift">
                    <span>{d.text}</span>
                    <Show when={d.blocked}>
                      <span class="quiet"> {d.blocked}</span>
                    </Show>
                    <Show when={d.host_path && d.kind !== "mac_blocked"}>
                      <button class="small" onClick={() => void bring(d.alias, d.path, d.host_path!)}>
                        Bring here
                      </button>
                    </Show>
                  </div>
                )}
              </For>
              <Show when={v.fast_forwarded.length}>
                <p class="quiet">Fast-forwarded here: {v.fast_forwarded.join(", ")}</p>
              </Show>
            </>
          );
        }}
      </Show>
      <Show when={list().length}>
        <button class="small" onClick={() => void runTick(true)}>
          Check now
        </button>
      </Show>
      <h4>Sessions on hosts</h4>
      <For each={onHosts()} fallback={<p class="quiet">No session runs on a host.</p>}>
        {(h) => {
          const back = () => backs().find((b) => b.id === h.id);
          return (
            <div class="move-row" data-test="host-session" data-session={h.id}>
              <div class="row">
                <span class="grow">
                  <strong>{h.title}</strong> <span class="quiet">on {h.host}:</span> <code>{h.cwd}</code>
                </span>
                <button class="small" data-test="back-plan" disabled={!!moving()} onClick={() => void planSessionBack(h.id)}>
                  Move back…
                </button>
              </div>
              <Show when={back()}>
                {(b) => (
                  <div class="stack">
                    <Show when={b().refused}>
                      <p class="error" data-test="back-refused">
                        {b().refused}
                      </p>
                    </Show>
                    <Show when={b().plan}>
                      {(p) => (
                        <>
                          <Show when={p().plan.blocked}>
                            <p class="error" data-test="back-blocked">
                              {p().plan.blocked}
                            </p>
                          </Show>
                          <ul class="plain quiet" data-test="back-lines">
                            <li>
                              To <code>{p().cwd}</code> on this computer{p().plan.missing ? ", which is not there yet" : ""}.
                            </li>
                            <Show when={p().plan.repo}>
                              <li>{p().plan.same ? "This computer already has the same work." : p().plan.behind ? "The host's commits come over first." : "Its uncommitted work comes over exactly."}</li>
                            </Show>
                            <li>{p().claudeId ? txLine(p().plan.transcript as never, "this computer") : "No conversation to carry."}</li>
                            <li>It runs here next; its run on {p().alias} ends after that.</li>
                          </ul>
                          <Show when={!b().outcome}>
                            <div class="row">
                              <button class="primary small" data-test="back-confirm" disabled={!!moving() || !!p().plan.blocked} onClick={() => void bringBack(b())}>
                                Bring it back
                              </button>
                              <button class="small" onClick={() => setBacks((all) => all.filter((x) => x.id !== h.id))}>
                                Not now
                              </button>
                            </div>
                          </Show>
                        </>
                      )}
                    </Show>
                  </div>
                )}
              </Show>
            </div>
          );
        }}
      </For>
      <For each={backs().filter((b) => b.outcome && !sessionById(b.id)?.host)}>
        {(b) => (
          <p class="quiet" data-test="back-outcome">
            <strong>{sessionById(b.id)?.title ?? b.id}</strong>: {b.outcome}
          </p>
        )}
      </For>
      <Show when={pending()?.failed}>
        <p class="error">{pending()!.failed}</p>
      </Show>
      <Show when={(pending()?.list ?? []).length}>
        <h4>Moves back still to finish</h4>
        <p class="quiet">These sessions run on this computer again, but their runs on the host have not ended yet.</p>
        <ul class="plain" data-test="pending-backs">
          <For each={pending()!.list}>
            {(p) => (
              <li class="row sync-row" data-test="pending-back">
                <span class="grow">
                  <strong>{sessionById(p.id)?.title ?? p.id}</strong> <span class="quiet">still running on {p.host}</span>
                </span>
                <button class="small" data-test="end-moved" onClick={() => void endMoved(p)}>
                  End its run on {p.host}
                </button>
                <button class="small ghost" data-test="leave-running" onClick={() => void leaveRunning(p)}>
                  Leave it running there
                </button>
                <Show when={pendingSay()[p.at]}>
                  <p class="quiet sync-error">{pendingSay()[p.at]}</p>
                </Show>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </section>
  );
}
