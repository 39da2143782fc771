// Moving work to a host and back, and host sync per worktree. A move shows
// its preflight (secret-like files first) and waits for the person; nothing
// moves before that.
import { For, Show, createResource, createSignal, onCleanup } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { HostRegistry } from "../bridge/commands/hostSetup";
import type { Preflight, SyncTarget, SyncTick } from "../bridge/commands/moves";
import { sessions } from "../state/sessions";
import { toast } from "../state/toasts";
import { moveLabel, distinctTops, follow, followed, hostFolderFor, preflightLines, saveFollowed, unfollow } from "./moves";

const SYNC_EVERY_MS = 60_000;

interface Planned {
  top: string;
  rcwd: string;
  plan: Preflight | null;
  refused: string | null;
  outcome: string | null;
}

export function MovesPanel(props: { registry: HostRegistry }) {
  const [planned, setPlanned] = createSignal<Planned[] | null>(null);
  const [moving, setMoving] = createSignal<string | null>(null);
  const [list, setList] = createSignal<SyncTarget[]>(followed());
  const [tick, setTick] = createSignal<SyncTick | { failed: string } | null>(null);
  const [backSay, setBackSay] = createSignal<Record<string, string>>({});
  const [pending, { refetch: refetchPending }] = createResource(() => invoke("remote_back_pending").catch(() => []));
  // "local" is this computer: nothing to move everything to.
  const target = () => (props.registry.default === "local" ? "" : props.registry.default);

  const keep = (next: SyncTarget[]) => {
    setList(next);
    saveFollowed(next);
  };

  async function planEverything() {
    const alias = target();
    if (!alias) return toast.error("Choose a default host first.");
    const cwds = sessions.list.filter((s) => !s.host && s.cwd).map((s) => s.projectRoot ?? s.cwd);
    if (cwds.length === 0) return toast.info("No session on this computer to move.");
    setMoving("Finding the folders…");
    try {
      const tops = distinctTops(await invoke("remote_move_tops", { cwds }));
      const rows: Planned[] = [];
      for (const top of tops) {
        setMoving(`Checking ${top}…`);
        const rcwd = hostFolderFor(top);
        try {
          const plan = await invoke("remote_move_preflight", { alias, cwd: top, rcwd, queen: false, transcripts: [] });
          rows.push({ top, rcwd, plan, refused: null, outcome: null });
        } catch (error) {
          rows.push({ top, rcwd, plan: null, refused: sentenceOf(error), outcome: null });
        }
      }
      setPlanned(rows);
    } catch (error) {
      toast.error(error);
    } finally {
      setMoving(null);
    }
  }

  async function moveAll() {
    const rows = planned();
    const alias = target();
    if (!rows) return;
    const go = rows.filter((r) => r.plan && !r.plan.blocked && !r.outcome);
    let n = 0;
    let moved = 0;
    const settle = (top: string, outcome: string) =>
      setPlanned((now) => now?.map((x) => (x.top === top ? { ...x, outcome } : x)) ?? null);
    for (const r of go) {
      n += 1;
      setMoving(`Moving ${n} of ${go.length}: ${r.top}`);
      try {
        const m = await invoke("remote_move_group", { alias, cwd: r.top, rcwd: r.rcwd, queen: false, transcripts: [] });
        moved += 1;
        settle(r.top, `Moved to ${m.rcwd}${m.pushed ? " (pushed first)" : ""}.`);
        keep(follow(list(), { alias, label: alias, root: r.top, remote_root: m.rcwd }));
      } catch (error) {
        settle(r.top, sentenceOf(error));
      }
    }
    setMoving(null);
    toast.done(`${moved} of ${rows.length} folders moved to ${alias}.`);
  }

  async function moveBack(t: SyncTarget) {
    setMoving(`Checking ${t.remote_root} on ${t.alias}…`);
    try {
      const plan = await invoke("remote_move_back_preflight", { alias: t.alias, rcwd: t.remote_root, cwd: t.root });
      if (plan.blocked) {
        setBackSay((m) => ({ ...m, [t.root]: plan.blocked! }));
        return;
      }
      setMoving(`Moving ${t.remote_root} back…`);
      await invoke("remote_move_back", { alias: t.alias, rcwd: t.remote_root, cwd: t.root });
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
      setTick(await invoke("host_sync_tick", { targets: list(), fetch }));
    } catch (error) {
      setTick({ failed: sentenceOf(error) });
    }
  }
  void runTick(false);
  const timer = setInterval(() => void runTick(false), SYNC_EVERY_MS);
  onCleanup(() => clearInterval(timer));

  async function bring(alias: string, path: string, hostPath: string) {
    try {
      toast.done(await invoke("host_sync_bring", { alias, label: alias, path, hostPath }));
    } catch (error) {
      toast.error(error);
    }
    void runTick(false);
  }

  async function freshen(alias: string, rcwd: string) {
    try {
      toast.done(await invoke("host_sync_freshen", { alias, rcwd }));
    } catch (error) {
      toast.error(error);
    }
    void runTick(false);
  }

  return (
    <section class="card moves" data-test="moves">
      <div class="row">
        <strong>Move everything</strong>
        <span class="grow" />
        <button data-test="move-everything" disabled={!!moving() || !target()} onClick={() => void planEverything()}>
          {target() ? `Move everything to ${target()}…` : "Choose a default host first"}
        </button>
      </div>
      <Show when={moving()}>
        <p class="quiet" data-test="move-progress">
          {moving()}
        </p>
      </Show>
      <Show when={planned()}>
        {(rows) => (
          <div class="stack" data-test="move-plan">
            <For each={rows()}>
              {(r) => (
                <div class="move-row">
                  <code>{r.top}</code>
                  <Show when={r.refused}>
                    <p class="error">{r.refused}</p>
                  </Show>
                  <Show when={r.plan}>
                    {(p) => {
                      const shown = preflightLines(p());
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
            <div class="row">
              <button
                class="primary"
                data-test="move-confirm"
                disabled={!!moving() || !rows().some((r) => r.plan && !r.plan.blocked && !r.outcome)}
                onClick={() => void moveAll()}
              >
                {moveLabel(rows().filter((r) => r.plan && !r.plan.blocked && !r.outcome).length)}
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
      <Show when={tick()}>
        {(tk) => {
          const v = tk();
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
      <Show when={(pending() ?? []).length}>
        <h4>Moves back under way</h4>
        <ul class="plain">
          <For each={pending()}>
            {(p) => (
              <li>
                {p.id} from {p.host}
              </li>
            )}
          </For>
        </ul>
      </Show>
    </section>
  );
}
