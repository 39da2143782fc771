// Shared tasks of a project: the team's list and this computer's, a task's
// detail, proposing one (signed where this computer holds the key), the
// person's actions with the retry queue's countdown, priority and labels,
// and task pickup (the worker) with its resume.
import { For, Show, createEffect, createResource, createSignal, on, untrack } from "solid-js";
import { sentenceOf } from "../bridge";
import type { TaskRecord } from "../bridge/commands/cloudCommands";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import { AddProject } from "./AddProject";
import { readLists } from "./reads";
import { Plans } from "./Plans";
import { projectsInUse, type ProjectPlace } from "./places";
import { askTask, askedTask, clock, draftRun, taskState } from "./stores";
import { actionsFor, listKey, pendingText, sortedTasks, taskBrief, taskKey } from "./tasks";
import { budgetFields, claimLine, detailNote, pickupView, priorityControl, priorityShown, resultView, turnOnArgs, updateLine, verificationLine, type Budget, type ClaimRecord, type TurnOnPlan } from "./taskParts";
import { act, askRuns, bringTasks, caps, proposeTask, readCaps, readShownTask, readTrace, readTurnOnPlan, readWorker, resumePickup, runsOffered, changePriority, startOn, turnOnPickup } from "./taskActions";
import { openRuns } from "./TeamSide";
import { CompanionNote, NotRead } from "../ui/CompanionNote";
import { ErrorLine, sentenceNow } from "../ui/ErrorLine";

// What Corvex on this computer recorded of the task (its checkouts, runs
// and hand-overs), read when the person asks.
function Trace(props: { cwd: string; number: number }) {
  const [lines, setLines] = createSignal<string[] | null>(null);
  const [busy, setBusy] = createSignal(false);
  const read = async () => {
    setBusy(true);
    setLines(await readTrace(props.cwd, props.number));
    setBusy(false);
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

// `reads` counts the person's Refreshes: each one reads the task again.
export function Detail(props: { place: ProjectPlace; number: number; local: boolean; reads?: number }) {
  askRuns();
  const [shown] = createResource(
    () => (props.local ? null : { number: props.number, read: props.reads ?? 0 }),
    (at) => readShownTask(props.place, at.number),
  );
  const task = (): TaskRecord | undefined => {
    const from = taskState().lists[listKey(props.local ? "local" : "team", { cwd: props.place.root, host: props.place.host ?? null })]?.tasks.find((t) => t.number === props.number);
    const s = shown() as { ok: boolean; contract?: unknown; task?: TaskRecord } | undefined;
    return s?.ok && s.task ? { ...(from ?? s.task), ...readOf(s.task, s.contract) } : from;
  };
  const [priority, setPriority] = createSignal("");
  // Null while the person has not touched the labels: they stay as they are.
  const [labels, setLabels] = createSignal<string | null>(null);
  const [prioSaid, setPrioSaid] = createSignal<{ text: string; fix?: string } | null>(null);
  const [startSaid, setStartSaid] = createSignal("");
  const [starting, setStarting] = createSignal(false);
  const prio = () => priorityControl(caps(), props.local);
  const start = async (t: TaskRecord) => {
    setStarting(true);
    setStartSaid("");
    try {
      await startOn(props.place, t);
    } catch (e) {
      setStartSaid(sentenceOf(e));
    } finally {
      setStarting(false);
    }
  };
  const savePriority = async () => {
    const t = task();
    if (!t) return;
    setPrioSaid(null);
    const said = await changePriority(props.place, props.local, t.number, priorityShown(priority(), t.priority, caps().priorities), labels());
    if (said) setPrioSaid(said);
    else setLabels(null);
  };
  return (
    <Show when={task()} fallback={<p class="quiet">Pick a task.</p>}>
      {(t) => (
        <div class="task-detail" data-testid="task-detail">
          <h3>
            #{t().number} {t().title}
          </h3>
          <Show when={detailNote(shown(), props.number)}>
            {(n) => (
              <p class={n().tone === "error" ? "small error" : "small warn-line"} role={n().tone === "error" ? "alert" : "status"} data-testid="task-detail-note">
                {n().text}
              </p>
            )}
          </Show>
          <p>
            <Show when={t().state}>
              <span class="badge" data-testid="task-detail-state">{t().state}</span>
            </Show>{" "}
            {t().role ? <span class="badge">{t().role}</span> : null} {t().claimed_by ? <span class="quiet">held by {t().claimed_by}</span> : null}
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
                {(u) => {
                  const l = updateLine(u);
                  return (
                    <li data-testid="task-update">
                      <span class="quiet small">{l.at}</span> <Show when={l.by}><strong>{l.by}</strong> </Show>
                      {l.text}
                    </li>
                  );
                }}
              </For>
            </ul>
          </Show>
          <Show when={resultView(t().result)}>
            {(r) => (
              <div data-testid="task-result">
                <h4>Result</h4>
                <Show when={r().head}>
                  <p class="quiet small">{r().head}</p>
                </Show>
                <Show when={r().summary}>
                  <p class="pre">{r().summary}</p>
                </Show>
                <p class="small">{r().evidence}</p>
                <Show when={r().refs.length}>
                  <ul class="plain small">
                    <For each={r().refs}>{(ref) => <li>{ref}</li>}</For>
                  </ul>
                </Show>
              </div>
            )}
          </Show>
          <Show when={verificationLine(t().verification)}>
            {(v) => (
              <div data-testid="task-verification">
                <h4>Verification</h4>
                <p>{v()}</p>
              </div>
            )}
          </Show>
          <Show when={Array.isArray(t().claims) && (t().claims as ClaimRecord[]).length}>
            <div data-testid="task-claims">
              <h4>Claims</h4>
              <ul class="plain small">
                <For each={t().claims as ClaimRecord[]}>{(c) => <li>{claimLine(c)}</li>}</For>
              </ul>
            </div>
          </Show>
          <div class="row">
            <button disabled={starting()} onClick={() => void start(t())}>
              Start a session on this task
            </button>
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
          <Show when={startSaid()}>
            <ErrorLine sentence={startSaid()} class="small" testid="task-start-said" />
          </Show>
          <Show when={!props.place.host}>
            <Trace cwd={props.place.root} number={t().number} />
          </Show>
          <h4>Priority and labels</h4>
          <Show
            when={prio().show}
            fallback={
              <p class="quiet small" data-testid="task-priority-why">
                {sentenceNow((prio() as { why: string }).why)}
              </p>
            }
          >
            <div class="row" data-testid="task-priority">
              <select value={priorityShown(priority(), t().priority, caps().priorities)} onChange={(e) => setPriority(e.currentTarget.value)} aria-label="Priority">
                <For each={caps().priorities}>{(p) => <option value={p}>{p}</option>}</For>
              </select>
              <input value={labels() ?? (t().labels ?? []).join(", ")} onInput={(e) => setLabels(e.currentTarget.value)} placeholder="labels, comma separated (empty: none)" aria-label="Labels" />
              <button onClick={() => void savePriority()}>Save</button>
            </div>
            <Show when={prioSaid()}>
              {(said) => (
                <p class="small error" role="alert" data-testid="task-priority-said">
                  {said().text}
                  <Show when={said().fix}> {said().fix}</Show>
                </p>
              )}
            </Show>
          </Show>
        </div>
      )}
    </Show>
  );
}

// What a detail read adds to the list's record. The text form knows only a
// few fields and gives an empty title or no state where it did not find
// them: those are not news, and the list's own stay.
function readOf(read: TaskRecord, contract: unknown): Partial<TaskRecord> {
  if (contract === "local-read/1") return read;
  return Object.fromEntries(Object.entries(read).filter(([, v]) => v !== null && v !== undefined && v !== "")) as Partial<TaskRecord>;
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
                <Show when={s().fix}>
                  <span class="quiet" data-testid="task-fix">
                    {" "}
                    {s().fix}
                  </span>
                </Show>
                <Show when={s().said}>
                  <span class="quiet" data-testid="task-corvex-said">
                    {" "}
                    Corvex said: “{s().said}”
                  </span>
                </Show>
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
  const [keepHere, setKeepHere] = createSignal(false);
  const send = async () => {
    if (!title().trim() || !acceptance().trim()) {
      setError("A task needs a title and what done looks like.");
      return;
    }
    setBusy(true);
    setError("");
    const fields = { title: title().trim(), acceptance: acceptance().trim(), ...(goal().trim() ? { goal: goal().trim() } : {}) };
    const refused = await proposeTask(props.place, fields, keepHere() && caps().local);
    if (refused !== null) setError(refused);
    else {
      setTitle("");
      setGoal("");
      setAcceptance("");
      props.done();
    }
    setBusy(false);
  };
  return (
    <div class="card propose" data-testid="propose">
      <div class="card-head">
        <strong>Propose a task</strong>
      </div>
      <input value={title()} onInput={(e) => setTitle(e.currentTarget.value)} placeholder="Title" aria-label="Task title" maxLength={240} />
      <textarea rows={2} value={goal()} onInput={(e) => setGoal(e.currentTarget.value)} placeholder="Goal (optional)" aria-label="Task goal" />
      <textarea rows={2} value={acceptance()} onInput={(e) => setAcceptance(e.currentTarget.value)} placeholder="Done when…" aria-label="Done when" />
      <Show when={caps().local}>
        <label class="row small keep-here">
          <input type="checkbox" checked={keepHere()} onChange={(e) => setKeepHere(e.currentTarget.checked)} aria-label="Keep it on this computer" />
          Keep it on this computer (not shared)
        </label>
      </Show>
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

// Turning pickup on: the plan Corvex proposes, the person's choice of its
// vaults and a daily budget, then the signed turn-on.
function TurnOn(props: { place: ProjectPlace; done: () => void; close: () => void }) {
  const [plan, setPlan] = createSignal<TurnOnPlan | null>(null);
  const [said, setSaid] = createSignal("");
  const [chosen, setChosen] = createSignal<string[]>([]);
  const [budget, setBudget] = createSignal<Budget>({ tasks: "", tokens: "" });
  const [busy, setBusy] = createSignal(true);
  void readTurnOnPlan(props.place.root).then((a) => {
    if (a.ok) {
      setPlan(a.plan);
      setChosen(a.plan.ids.slice());
      setBudget(budgetFields(a.plan.daily_budget));
    } else setSaid(a.error);
    setBusy(false);
  });
  const send = async () => {
    const p = plan();
    if (!p) return;
    const args = turnOnArgs(props.place.root, p, chosen(), budget());
    if (!args.ok) {
      setSaid(args.error);
      return;
    }
    setBusy(true);
    setSaid("");
    const refused = await turnOnPickup(args.args);
    if (refused) setSaid(refused);
    else props.done();
    setBusy(false);
  };
  const toggle = (id: string, on: boolean) => setChosen((c) => (on ? [...c.filter((x) => x !== id), id] : c.filter((x) => x !== id)));
  return (
    <div class="turn-on" data-testid="worker-turn-on">
      <Show when={plan()} fallback={<p class="quiet small">{busy() ? "Asking Corvex which vaults this project picks up tasks from…" : ""}</p>}>
        {(p) => (
          <>
            <p class="small">Agents on this computer may claim tasks of the vaults you keep ticked:</p>
            <ul class="plain">
              <For each={p().vaults}>
                {(v) => (
                  <li>
                    <label class="row">
                      <input type="checkbox" checked={chosen().includes(v.id)} onChange={(e) => toggle(v.id, e.currentTarget.checked)} aria-label={`Vault ${v.name}`} />
                      {v.name}
                      <Show when={v.name !== v.id}>
                        <span class="quiet small">{v.id}</span>
                      </Show>
                    </label>
                  </li>
                )}
              </For>
            </ul>
            <div class="row small">
              <label>
                Tasks a day <input inputMode="numeric" size={6} value={budget().tasks} onInput={(e) => setBudget({ ...budget(), tasks: e.currentTarget.value })} aria-label="Tasks a day" />
              </label>
              <label>
                Tokens a day <input inputMode="numeric" size={10} value={budget().tokens} onInput={(e) => setBudget({ ...budget(), tokens: e.currentTarget.value })} aria-label="Tokens a day" />
              </label>
            </div>
            <Show when={p().prev_optin_id}>
              <p class="quiet small">This replaces the earlier turn-on {p().prev_optin_id}.</p>
            </Show>
          </>
        )}
      </Show>
      <Show when={said()}>
        <ErrorLine sentence={said()} class="small" testid="worker-turn-on-said" />
      </Show>
      <div class="row">
        <Show when={plan()}>
          <button class="primary" disabled={busy()} onClick={() => void send()}>
            Turn on
          </button>
        </Show>
        <button class="ghost" onClick={props.close}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function Worker(props: { place: ProjectPlace }) {
  const [state, { refetch }] = createResource(
    () => props.place.root,
    (cwd) => readWorker(cwd),
  );
  const view = () => pickupView(state() as Record<string, unknown> | undefined);
  const [turning, setTurning] = createSignal(false);
  const [said, setSaid] = createSignal("");
  const resume = async () => {
    setSaid("");
    const out = await resumePickup();
    setSaid(out.said);
    if (out.answered) void refetch();
  };
  return (
    <div class="card" data-testid="worker">
      <div class="card-head">
        <strong>Task pickup on this computer</strong>
        <Show when={view().ok}>
          <span class="badge" data-testid="worker-state">
            {view().state}
          </span>
        </Show>
        <span class="grow" />
        <button class="icon" aria-label="Refresh pickup" onClick={() => void refetch()}>
          ↻
        </button>
      </div>
      <Show when={state()} fallback={<p class="quiet small">Reading…</p>}>
        <p data-testid="worker-headline" class={view().ok ? "" : "quiet small"}>
          {view().headline}
        </p>
        <Show when={view().fix}>
          <p class="quiet small" data-testid="worker-fix">
            {view().fix}
          </p>
        </Show>
        <Show when={view().vaults || view().today}>
          <p class="small" data-testid="worker-counts">
            {[view().vaults ? `Covers ${view().vaults}` : "", view().today].filter(Boolean).join(" · ")}
          </p>
        </Show>
        <div class="row">
          <Show when={view().paused}>
            <button onClick={() => void resume()}>Resume</button>
          </Show>
          <Show when={view().canTurnOn && !turning()}>
            <button onClick={() => setTurning(true)}>Turn on…</button>
          </Show>
        </div>
        <Show when={said()}>
          <ErrorLine sentence={said()} class="small" />
        </Show>
        <Show when={turning()}>
          <TurnOn
            place={props.place}
            close={() => setTurning(false)}
            done={() => {
              setTurning(false);
              void refetch();
            }}
          />
        </Show>
      </Show>
    </div>
  );
}

export function TasksView() {
  readCaps();
  const [pickProject, setPickProject] = createSignal(0);
  const place = () => projectsInUse()[pickProject()] ?? null;
  // A new object at each pick: the detail is made anew for it, so nothing
  // typed for one task is carried to the next, and the task is read again.
  const [picked, setPicked] = createSignal<{ number: number; local: boolean } | null>(null);
  const [detailReads, setDetailReads] = createSignal(0);
  const [loading, setLoading] = createSignal(false);
  const reload = async (force = false) => {
    readCaps(force);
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
  // A task another view asked for (a bus notice): its project, then the
  // task. The ask stands until the person picks something else, so a page
  // made afresh when its tab opens shows it too.
  createEffect(() => {
    const want = askedTask();
    if (!want) return;
    const at = projectsInUse().findIndex((p) => p.root === want.root && (p.host ?? undefined) === want.host);
    if (at < 0) {
      askTask(null);
      toast.info(`Task #${want.number} is in ${want.root}, which is not among the projects here: add it to see the task.`);
      return;
    }
    setPickProject(at);
    // The effect runs again as sessions come and go: the detail stays as it is then.
    const now = untrack(picked);
    if (now?.number !== want.number || now.local !== want.local) setPicked({ number: want.number, local: want.local });
  });
  const list = (which: "team" | "local") => {
    const p = place();
    return p ? taskState().lists[listKey(which, { cwd: p.root, host: p.host ?? null })] : undefined;
  };
  const bring = async () => {
    const p = place();
    const vault = list("team")?.vault;
    if (!p || !vault) return;
    const n = list("local")?.tasks.length ?? 0;
    if (!(await confirm({ title: `Bring this computer's tasks into ${vault}?`, body: `${n === 1 ? "1 local task becomes a shared task" : `${n} local tasks become shared tasks`} of the team.`, confirmLabel: "Bring them in" }))) return;
    if (await bringTasks(p, vault)) void reload(true);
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
        <Show when={which === "local" && caps().local && list("local")?.tasks.length && list("team")?.vault}>
          <button class="ghost small" onClick={() => void bring()}>
            Bring into {list("team")!.vault}…
          </button>
        </Show>
      </h3>
      <Show when={list(which)} fallback={<p class="quiet">{loading() ? "Reading…" : ""}</p>}>
        {(l) => (
          <Show when={l().ok} fallback={<NotRead text={l().error ?? "The list could not be read."} />}>
            <Show when={l().linked !== false} fallback={<p class="quiet">This project is not linked to a team vault.</p>}>
              <ul class="plain">
                <For each={sortedTasks(l().tasks)} fallback={<li class="quiet">No task.</li>}>
                  {(t) => (
                    <TaskRow
                      place={place()!}
                      task={t}
                      local={which === "local"}
                      picked={picked()?.number === t.number && picked()?.local === (which === "local")}
                      pick={() => {
                        askTask(null);
                        setPicked({ number: t.number, local: which === "local" });
                      }}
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
          <select onChange={(e) => { askTask(null); setPickProject(Number(e.currentTarget.value)); setPicked(null); void reload(); }} aria-label="Project">
            <For each={projectsInUse()}>{(p, i) => <option value={i()}>{p.host ? `${p.name} (${p.host})` : p.name}</option>}</For>
          </select>
        </Show>
        <Show when={place()}>
          <span class="quiet">{place()!.root}</span>
        </Show>
        <span class="grow" />
        <AddProject />
        <button
          class="ghost"
          onClick={() => {
            setDetailReads((n) => n + 1);
            void reload(true);
          }}
          disabled={loading() || !place()}
        >
          Refresh
        </button>
      </header>
      <Show when={place()} fallback={<p class="pad quiet">Open a session in a project, or add a project, to see its tasks.</p>}>
        <div class="tasks-grid">
          <div>
            {section("team", "The team's tasks")}
            <Show when={caps().local}>{section("local", "This computer's tasks")}</Show>
          </div>
          <div>
            <Show when={picked()} keyed>
              {(p) => <Detail place={place()!} number={p.number} local={p.local} reads={detailReads()} />}
            </Show>
            <Propose place={place()!} done={() => void reload(true)} />
            <Plans place={place()!} />
            <Worker place={place()!} />
          </div>
        </div>
      </Show>
    </div>
  );
}

