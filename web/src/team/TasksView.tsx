// Shared tasks of a project: the team's list and this computer's, a task's
// detail, proposing one (signed where this computer holds the key), the
// person's actions with the retry queue's countdown, priority and labels,
// and task pickup (the worker) with its resume.
import { For, Show, createEffect, createResource, createSignal, on } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { TaskRecord } from "../bridge/commands/cloudCommands";
import { confirm } from "../ui/dialog";
import { actions } from "../state/palette";
import { toast } from "../state/toasts";
import { AddProject } from "./AddProject";
import { readLists } from "./reads";
import { Plans } from "./Plans";
import { placeArgs, projectsInUse, type ProjectPlace } from "./places";
import { clock, draftRun, taskState, tickWhilePending, updateTasks } from "./stores";
import { actionsFor, applyAct, listKey, pendingText, sortedTasks, taskBrief, taskKey, traceLines } from "./tasks";
import { openRuns } from "./TeamSide";
import { CompanionNote } from "../ui/CompanionNote";

async function act(place: ProjectPlace, task: TaskRecord, verb: "decide" | "verify" | "stop", accept?: boolean): Promise<void> {
  let reason: string | undefined;
  if (verb === "stop") {
    const ok = await confirm({ title: `Stop task #${task.number}?`, body: [task.title, "Whoever holds it stops working on it."], confirmLabel: "Stop the task", danger: true });
    if (!ok) return;
    reason = "Stopped by the person";
  }
  const at = { cwd: place.root, host: place.host ?? null };
  try {
    const answer = await invoke("task_act", { cwd: place.root, verb, number: task.number, ...(accept === undefined ? {} : { accept }), ...(reason ? { reason } : {}), ...placeArgs(place) });
    updateTasks((s) => applyAct(s, at, task.number, verb, accept ?? null, answer, Date.now()));
  } catch (e) {
    updateTasks((s) => applyAct(s, at, task.number, verb, accept ?? null, { ok: false, error: sentenceOf(e) }, Date.now()));
  }
  tickWhilePending();
}

// The task's brief goes on the clipboard and the new-session dialog opens
// (the sessions view's own action), so the person pastes it as the prompt.
async function startOn(task: TaskRecord): Promise<void> {
  const brief = taskBrief(task);
  try {
    await navigator.clipboard.writeText(brief);
    toast.info("The task's brief is on the clipboard: paste it as the session's first message.");
  } catch {
    toast.info(brief);
  }
  const open = actions().find((a) => a.id === "session.new");
  if (open) void open.run();
  else toast.error("Sessions cannot be started from here yet.");
}

// Whether this Corvex runs agents in the cloud (asked once: it rarely changes).
let runsAsked: Promise<boolean> | null = null;
const [runsOffered, setRunsOffered] = createSignal(false);
function askRuns(): void {
  runsAsked ??= invoke("cloud_run_caps").then(
    (a) => (a as { ok?: boolean; run?: boolean }).run === true,
    () => false,
  );
  void runsAsked.then(setRunsOffered);
}

// What Corvex on this computer recorded of the task (its checkouts, runs
// and hand-overs), read when the person asks.
function Trace(props: { cwd: string; number: number }) {
  const [lines, setLines] = createSignal<string[] | null>(null);
  const [busy, setBusy] = createSignal(false);
  const read = async () => {
    setBusy(true);
    try {
      setLines(traceLines(await invoke("context_task_trace", { cwd: props.cwd, number: props.number })));
    } catch (e) {
      setLines([sentenceOf(e)]);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div data-testid="task-trace">
      <h4>On this computer</h4>
      <Show when={lines()} fallback={<button class="small" disabled={busy()} onClick={() => void read()}>Show its trace</button>}>
        {(l) => (
          <ul class="plain">
            <For each={l()}>{(line) => <li>{line}</li>}</For>
          </ul>
        )}
      </Show>
    </div>
  );
}

function Detail(props: { place: ProjectPlace; number: number; local: boolean }) {
  askRuns();
  const [shown] = createResource(
    () => (props.local ? null : props.number),
    (n) => invoke("cloud_task_show", { cwd: props.place.root, number: n, ...placeArgs(props.place) }).catch((e: unknown) => ({ ok: false, error: sentenceOf(e) })),
  );
  const task = (): TaskRecord | undefined => {
    const from = taskState().lists[listKey(props.local ? "local" : "team", { cwd: props.place.root, host: props.place.host ?? null })]?.tasks.find((t) => t.number === props.number);
    const s = shown() as { ok: boolean; task?: TaskRecord } | undefined;
    return s?.ok && s.task ? { ...from, ...s.task } : from;
  };
  const [priority, setPriority] = createSignal("");
  const [labels, setLabels] = createSignal("");
  const savePriority = async () => {
    const t = task();
    if (!t) return;
    try {
      const a = await invoke("task_priority", {
        cwd: props.place.root,
        local: props.local,
        number: t.number,
        priority: priority() || String(t.priority ?? "normal"),
        ...(labels().trim() ? { labels: labels().split(",").map((l) => l.trim()).filter(Boolean) } : {}),
        ...placeArgs(props.place),
      });
      if (a.ok) {
        toast.done(`Task #${t.number} updated.`);
        void readLists(props.place, true);
      } else toast.error(a.error ?? "The priority was not changed.");
    } catch (e) {
      toast.error(e);
    }
  };
  return (
    <Show when={task()} fallback={<p class="quiet">Pick a task.</p>}>
      {(t) => (
        <div class="task-detail" data-testid="task-detail">
          <h3>
            #{t().number} {t().title}
          </h3>
          <p>
            <span class="badge">{t().state}</span> {t().role ? <span class="badge">{t().role}</span> : null} {t().claimed_by ? <span class="quiet">held by {t().claimed_by}</span> : null}
          </p>
          <Show when={t().goal}>
            <h4>Goal</h4>
            <p class="pre">{t().goal}</p>
          </Show>
          <Show when={t().acceptance}>
            <h4>Done when</h4>
            <p class="pre">{t().acceptance}</p>
          </Show>
          <Show when={t().updates?.length}>
            <h4>Updates</h4>
            <ul class="plain">
              <For each={t().updates ?? []}>
                {(u) => (
                  <li>
                    <span class="quiet small">{String(u.at ?? "")}</span> {String(u.text ?? u.message ?? "")}
                  </li>
                )}
              </For>
            </ul>
          </Show>
          <div class="row">
            <button onClick={() => void startOn(t())}>Start a session on this task…</button>
            <Show when={!props.place.host && runsOffered()}>
              <button
                onClick={() => {
                  draftRun({ cwd: props.place.root, task: taskBrief(t()) });
                  openRuns();
                }}
                title="Have an agent work on it on a cloud computer"
              >
                Run it in the cloud…
              </button>
            </Show>
          </div>
          <Show when={!props.place.host}>
            <Trace cwd={props.place.root} number={t().number} />
          </Show>
          <h4>Priority and labels</h4>
          <div class="row">
            <select value={priority() || String(t().priority ?? "")} onChange={(e) => setPriority(e.currentTarget.value)} aria-label="Priority">
              <For each={["urgent", "high", "normal", "low"]}>{(p) => <option value={p}>{p}</option>}</For>
            </select>
            <input value={labels() || (t().labels ?? []).join(", ")} onInput={(e) => setLabels(e.currentTarget.value)} placeholder="labels, comma separated" aria-label="Labels" />
            <button onClick={() => void savePriority()}>Save</button>
          </div>
        </div>
      )}
    </Show>
  );
}

function TaskRow(props: { place: ProjectPlace; task: TaskRecord; local: boolean; pick: () => void; picked: boolean }) {
  const key = () => taskKey({ cwd: props.place.root, host: props.place.host ?? null }, props.task.number);
  const pending = () => taskState().pending[key()];
  const settled = () => taskState().settled[key()];
  return (
    <li class={props.picked ? "task-row picked" : "task-row"} data-testid={`task-${props.task.number}`}>
      <button class="task-open" onClick={props.pick}>
        <span class="task-num">#{props.task.number}</span>
        <span class="badge" data-testid="task-state">
          {props.task.state}
        </span>
        <Show when={props.task.priority !== null && props.task.priority !== undefined}>
          <span class="badge prio">{String(props.task.priority)}</span>
        </Show>
        <span class="grow ellipsis">{props.task.title}</span>
        <For each={props.task.labels ?? []}>{(l) => <span class="badge label">{l}</span>}</For>
        <Show when={props.task.claimed_by}>
          <span class="quiet small">{props.task.claimed_by}</span>
        </Show>
      </button>
      <Show when={!props.local}>
        <div class="task-actions">
          <Show
            when={pending()}
            fallback={
              <For each={actionsFor(props.task)}>
                {(a) => (
                  <button class={a.danger ? "ghost danger" : "ghost"} onClick={() => void act(props.place, props.task, a.verb, a.accept)}>
                    {a.label}
                  </button>
                )}
              </For>
            }
          >
            {(p) => (
              <span class="retry" data-testid="task-retry">
                {pendingText(p(), clock())}
              </span>
            )}
          </Show>
          <Show when={settled()}>
            {(s) => (
              <span class={s().ok ? "small ok-text" : "small error"} role={s().ok ? "status" : "alert"} data-testid="task-said">
                {s().text}
              </span>
            )}
          </Show>
        </div>
      </Show>
    </li>
  );
}

function Propose(props: { place: ProjectPlace; done: () => void }) {
  const [title, setTitle] = createSignal("");
  const [goal, setGoal] = createSignal("");
  const [acceptance, setAcceptance] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const send = async () => {
    if (!title().trim() || !acceptance().trim()) {
      setError("A task needs a title and what done looks like.");
      return;
    }
    setBusy(true);
    setError("");
    const fields = { title: title().trim(), acceptance: acceptance().trim(), ...(goal().trim() ? { goal: goal().trim() } : {}) };
    try {
      // Signed where this computer's key is bound; the plain proposal only
      // where the team's service offers no signed one (or is not on a host).
      const signed = props.place.host ? null : await invoke("task_propose_signed", { cwd: props.place.root, ...fields }).catch(() => null);
      if (signed && signed.ok) {
        toast.done(signed.signed ? `Proposed (signed): ${fields.title}` : `Proposed: ${fields.title}`);
      } else if (signed && signed.code !== "not_offered") {
        setError(signed.error || `The team did not take the proposal (${signed.code}).`);
        return;
      } else {
        toast.done(await invoke("cloud_task_propose", { cwd: props.place.root, ...fields, ...placeArgs(props.place) }));
      }
      setTitle("");
      setGoal("");
      setAcceptance("");
      props.done();
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card propose" data-testid="propose">
      <div class="card-head">
        <strong>Propose a task</strong>
      </div>
      <input value={title()} onInput={(e) => setTitle(e.currentTarget.value)} placeholder="Title" aria-label="Task title" maxLength={240} />
      <textarea rows={2} value={goal()} onInput={(e) => setGoal(e.currentTarget.value)} placeholder="Goal (optional)" aria-label="Task goal" />
      <textarea rows={2} value={acceptance()} onInput={(e) => setAcceptance(e.currentTarget.value)} placeholder="Done when…" aria-label="Done when" />
      <div class="row">
        <button class="primary" onClick={() => void send()} disabled={busy()}>
          Propose
        </button>
        <Show when={error()}>
          <span class="error" role="alert">
            {error()}
          </span>
        </Show>
      </div>
    </div>
  );
}

function Worker(props: { place: ProjectPlace }) {
  const [state, { refetch }] = createResource(
    () => props.place.root,
    (cwd) => invoke("worker_state", { cwd }).catch((e: unknown) => ({ ok: false, error: sentenceOf(e) })),
  );
  const s = () => (state() ?? {}) as Record<string, unknown>;
  const resume = async () => {
    try {
      const a = await invoke("worker_resume");
      if (a.ok === false) toast.error(String(a.error ?? "Task pickup did not resume."));
      else toast.done("Task pickup resumed.");
      void refetch();
    } catch (e) {
      toast.error(e);
    }
  };
  return (
    <div class="card" data-testid="worker">
      <div class="card-head">
        <strong>Task pickup on this computer</strong>
        <span class="grow" />
        <button class="icon" aria-label="Refresh pickup" onClick={() => void refetch()}>
          ↻
        </button>
      </div>
      <Show when={s().ok !== false} fallback={<p class="quiet small">{String(s().error ?? "Not known.")}</p>}>
        <p>
          {String(s().state ?? s().status ?? (s().on === true ? "on" : s().on === false ? "off" : "unknown"))}
          <Show when={s().paused === true || s().state === "paused"}>
            {" "}
            <button onClick={() => void resume()}>Resume</button>
          </Show>
        </p>
        <Show when={typeof s().reason === "string"}>
          <p class="quiet small">{String(s().reason)}</p>
        </Show>
      </Show>
    </div>
  );
}

export function TasksView() {
  const [pickProject, setPickProject] = createSignal(0);
  const place = () => projectsInUse()[pickProject()] ?? null;
  const [picked, setPicked] = createSignal<{ number: number; local: boolean } | null>(null);
  const [loading, setLoading] = createSignal(false);
  const reload = async (force = false) => {
    const p = place();
    if (!p) return;
    setLoading(true);
    try {
      await readLists(p, force);
    } finally {
      setLoading(false);
    }
  };
  createEffect(on(() => place()?.root, (root, before) => root && root !== before && void reload()));
  const list = (which: "team" | "local") => {
    const p = place();
    return p ? taskState().lists[listKey(which, { cwd: p.root, host: p.host ?? null })] : undefined;
  };
  const bring = async () => {
    const p = place();
    const vault = list("team")?.vault;
    if (!p || !vault) return;
    const n = list("local")?.tasks.length ?? 0;
    if (!(await confirm({ title: `Bring this computer's tasks into ${vault}?`, body: `${n} local task(s) become shared tasks of the team.`, confirmLabel: "Bring them in" }))) return;
    try {
      const a = await invoke("task_bring", { cwd: p.root, vault, ...placeArgs(p) });
      if (a.ok === false) toast.error(a.error ?? "The tasks were not brought in.");
      else toast.done(`This computer's tasks are now in ${vault}.`);
      void reload(true);
    } catch (e) {
      toast.error(e);
    }
  };
  const section = (which: "team" | "local", title: string) => (
    <section class="task-list" aria-label={title} data-testid={`tasks-${which}`}>
      <h3>
        {title}
        <Show when={list(which)?.vault}>
          <span class="quiet small"> · {list(which)!.vault}</span>
        </Show>
        <Show when={list(which)?.stale}>
          <span class="badge">not fresh</span>
        </Show>
        <Show when={which === "local" && list("local")?.tasks.length && list("team")?.vault}>
          <button class="ghost small" onClick={() => void bring()}>
            Bring into {list("team")!.vault}…
          </button>
        </Show>
      </h3>
      <Show when={list(which)} fallback={<p class="quiet">{loading() ? "Reading…" : ""}</p>}>
        {(l) => (
          <Show when={l().ok} fallback={<p class="error">{l().error ?? "The list could not be read."}</p>}>
            <Show when={l().linked !== false} fallback={<p class="quiet">This project is not linked to a team vault.</p>}>
              <ul class="plain">
                <For each={sortedTasks(l().tasks)} fallback={<li class="quiet">No task.</li>}>
                  {(t) => (
                    <TaskRow
                      place={place()!}
                      task={t}
                      local={which === "local"}
                      picked={picked()?.number === t.number && picked()?.local === (which === "local")}
                      pick={() => setPicked({ number: t.number, local: which === "local" })}
                    />
                  )}
                </For>
              </ul>
            </Show>
          </Show>
        )}
      </Show>
    </section>
  );
  return (
    <div class="team-page" data-testid="tasks-view">
      <CompanionNote sentence="Shared tasks need Corvex, which is not installed on this computer; sessions, terminals and Source Control still work." />
      <header class="review-head">
        <strong>Shared tasks</strong>
        <Show when={projectsInUse().length > 1}>
          <select onChange={(e) => { setPickProject(Number(e.currentTarget.value)); setPicked(null); void reload(); }} aria-label="Project">
            <For each={projectsInUse()}>{(p, i) => <option value={i()}>{p.host ? `${p.name} (${p.host})` : p.name}</option>}</For>
          </select>
        </Show>
        <Show when={place()}>
          <span class="quiet">{place()!.root}</span>
        </Show>
        <span class="grow" />
        <AddProject />
        <button class="ghost" onClick={() => void reload(true)} disabled={loading() || !place()}>
          Refresh
        </button>
      </header>
      <Show when={place()} fallback={<p class="pad quiet">Open a session in a project, or add a project, to see its tasks.</p>}>
        <div class="tasks-grid">
          <div>
            {section("team", "The team's tasks")}
            {section("local", "This computer's tasks")}
          </div>
          <div>
            <Show when={picked()}>{(p) => <Detail place={place()!} number={p().number} local={p().local} />}</Show>
            <Propose place={place()!} done={() => void reload(true)} />
            <Plans place={place()!} />
            <Worker place={place()!} />
          </div>
        </div>
      </Show>
    </div>
  );
}
