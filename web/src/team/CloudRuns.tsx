// Work the team's cloud does for the person: agent runs on cloud computers
// (start with the cost confirmed, follow status and events, stop, fetch)
// and the forges' CI runners registered on those computers.
import { For, Show, createEffect, createResource, createSignal, onCleanup, untrack } from "solid-js";
import { sentenceOf } from "../bridge";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import { addProject, projectsInUse } from "./places";
import { draftRun, pendingRun } from "./stores";
import { costSentences, eventPage, finished, mergeEvents, mergeRuns, runRow, runRows, runnerAddArgs, runnerRows, stateTone, type RunEvent, type RunRow, type RunnerForm } from "./runs";
import { actOnRun, addRunner, asAnswer, listRuns, readRun, readRunCaps, readRunners, refusalOf, removeRunner, startRun } from "./cloudRuns";
import "./team.css";
import { CompanionNote } from "../ui/CompanionNote";
import { ErrorLine } from "../ui/ErrorLine";

const POLL_MS = 5000;

function StartRun(props: { started: (row: RunRow) => void }) {
  const local = () => projectsInUse().filter((p) => !p.host);
  const [cwd, setCwd] = createSignal("");
  const [task, setTask] = createSignal("");
  const [agent, setAgent] = createSignal("claude");
  const [access, setAccess] = createSignal("own");
  const [computer, setComputer] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const folder = () => cwd() || local()[0]?.root || "";
  // A run asked for from a task: its project and brief fill the form.
  createEffect(() => {
    const d = pendingRun();
    if (!d) return;
    addProject(d.cwd);
    setCwd(d.cwd);
    setTask(d.task);
    draftRun(null);
  });

  const start = async (yes: boolean): Promise<void> => {
    setBusy(true);
    setError("");
    try {
      const args = { cwd: folder(), task: task(), agent: agent(), access: access(), yes, ...(computer().trim() ? { computer: computer().trim() } : {}) };
      const a = await startRun(args);
      if (a.ok === false && a.code === "confirmation_required") {
        setBusy(false);
        const ok = await confirm({ title: "Start this run in the cloud?", body: costSentences(a.details), confirmLabel: "Start the run" });
        if (ok) return start(true);
        return;
      }
      if (a.ok === false) {
        setError(refusalOf(a));
        return;
      }
      const row = runRow(a) ?? { id: "", state: "starting", task: task().trim(), agent: agent(), computer: computer().trim(), started: "", project: folder() };
      if (!row.task) row.task = task().trim();
      setTask("");
      if (row.id) props.started(row);
      toast.done(row.id ? `Run ${row.id} started.` : "The run started.");
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="card run-start" data-testid="run-start">
      <div class="card-head">
        <strong>Start a run in the cloud</strong>
      </div>
      <div class="form-grid">
        <label>
          <span>Project</span>
          <Show when={local().length} fallback={<input value={cwd()} onInput={(e) => setCwd(e.currentTarget.value)} placeholder="/path/to/project" aria-label="Run project folder" />}>
            <select value={folder()} onChange={(e) => setCwd(e.currentTarget.value)} aria-label="Run project folder">
              <For each={local()}>{(p) => <option value={p.root}>{p.name} ({p.root})</option>}</For>
            </select>
          </Show>
        </label>
        <label>
          <span>Agent</span>
          <select value={agent()} onChange={(e) => setAgent(e.currentTarget.value)} aria-label="Run agent">
            <option value="claude">Claude</option>
            <option value="codex">Codex</option>
          </select>
        </label>
        <label>
          <span>Model use</span>
          <select value={access()} onChange={(e) => setAccess(e.currentTarget.value)} aria-label="Model access">
            <option value="own">My own model access</option>
            <option value="balance">The team's Corvex balance</option>
          </select>
        </label>
        <label>
          <span>Computer</span>
          <input value={computer()} onInput={(e) => setComputer(e.currentTarget.value)} placeholder="any free one" aria-label="Cloud computer" />
        </label>
      </div>
      <textarea rows={3} value={task()} onInput={(e) => setTask(e.currentTarget.value)} placeholder="What the agent is to do" aria-label="Run task" />
      <div class="card-actions">
        <button class="primary" onClick={() => void start(false)} disabled={busy() || !task().trim() || !folder()}>
          {busy() ? "Starting…" : "Start run"}
        </button>
      </div>
      <Show when={error()}>
        <ErrorLine sentence={error()} testid="run-start-error" />
      </Show>
    </div>
  );
}

function RunDetail(props: { run: RunRow; changed: (row: RunRow) => void }) {
  const [events, setEvents] = createSignal<RunEvent[]>([]);
  const [status, setStatus] = createSignal<RunRow>(untrack(() => props.run));
  const id = untrack(() => props.run.id);
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal("");
  let since: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let alive = true;
  onCleanup(() => {
    alive = false;
    if (timer) clearTimeout(timer);
  });

  const read = async () => {
    try {
      const [s, ev] = await readRun(id, since);
      if (!alive) return;
      const sa = asAnswer(s);
      if (sa.ok === false) setError(refusalOf(sa));
      else {
        const row = runRow(sa);
        if (row) {
          const merged = { ...status(), ...Object.fromEntries(Object.entries(row).filter(([, v]) => v)) } as RunRow;
          setStatus(merged);
          props.changed(merged);
        }
        setError("");
      }
      const ea = asAnswer(ev);
      if (ea.ok !== false) {
        const page = eventPage(ea);
        setEvents((known) => mergeEvents(known, page.events));
        if (page.next !== null) since = page.next;
      }
    } catch (e) {
      if (alive) setError(sentenceOf(e));
    }
    if (alive && !finished(status().state)) timer = setTimeout(() => void read(), POLL_MS);
  };
  void read();

  const act = async (verb: "stop" | "fetch") => {
    if (verb === "stop" && !(await confirm({ title: "Stop this run?", body: `The agent on the cloud computer stops working on “${status().task || status().id}”.`, confirmLabel: "Stop the run", danger: true }))) return;
    setBusy(verb);
    try {
      const a = await actOnRun(verb, id);
      if (a.ok === false) toast.error(refusalOf(a));
      else {
        const row = runRow(a);
        if (row) {
          setStatus((s) => ({ ...s, state: row.state }));
          props.changed({ ...status(), state: row.state });
        }
        const where = ["branch", "path", "worktree", "folder"].map((k) => a[k]).find((v): v is string => typeof v === "string" && v.length > 0);
        toast.done(verb === "stop" ? "The run was stopped." : where ? `The run's work was fetched into ${where}.` : "The run's work was fetched.");
      }
    } catch (e) {
      toast.error(e);
    } finally {
      setBusy("");
    }
  };

  return (
    <div class="card run-detail" data-testid="run-detail">
      <div class="card-head">
        <strong class="ellipsis">{status().task || status().id}</strong>
        <span class={`badge ${stateTone(status().state)}`} data-testid="run-state">
          {status().state}
        </span>
        <span class="grow" />
        <button onClick={() => void act("fetch")} disabled={!!busy()} title="Bring the run's work to this computer">
          {busy() === "fetch" ? "Fetching…" : "Fetch"}
        </button>
        <button class="danger" onClick={() => void act("stop")} disabled={!!busy() || finished(status().state)}>
          Stop…
        </button>
      </div>
      <dl class="facts-list">
        <dt>Run</dt>
        <dd>
          <code>{status().id}</code>
        </dd>
        <Show when={status().agent}>
          <dt>Agent</dt>
          <dd>{status().agent}</dd>
        </Show>
        <Show when={status().computer}>
          <dt>Computer</dt>
          <dd>{status().computer}</dd>
        </Show>
        <Show when={status().started}>
          <dt>Started</dt>
          <dd>{status().started}</dd>
        </Show>
      </dl>
      <Show when={error()}>
        <p class="error">{error()}</p>
      </Show>
      <ol class="run-events" data-testid="run-events">
        <For each={events()} fallback={<li class="quiet">No event yet.</li>}>
          {(e) => (
            <li>
              <span class="quiet small">{e.at}</span> <span class="badge">{e.kind}</span> <span class="pre">{e.text}</span>
            </li>
          )}
        </For>
      </ol>
    </div>
  );
}

function Runs() {
  const [caps] = createResource(readRunCaps);
  const [rows, setRows] = createSignal<RunRow[]>([]);
  const [error, setError] = createSignal("");
  const [picked, setPicked] = createSignal<string | null>(null);
  const offered = () => caps()?.ok === true && caps()?.run === true;
  const list = async () => {
    try {
      const a = await listRuns();
      if (a.ok === false) setError(refusalOf(a));
      else {
        setError("");
        setRows((known) => mergeRuns(known, runRows(a)));
      }
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  const [listed] = createResource(offered, () => list());
  const changed = (row: RunRow) => setRows((known) => known.map((r) => (r.id === row.id ? row : r)));
  const current = () => rows().find((r) => r.id === picked()) ?? null;
  return (
    <section class="team-section" aria-label="Cloud runs" data-testid="cloud-runs">
      <header class="row">
        <h2>Runs in the cloud</h2>
        <span class="grow" />
        <Show when={offered()}>
          <button class="ghost" onClick={() => void list()}>
            Refresh
          </button>
        </Show>
      </header>
      <Show when={caps()} fallback={<p class="quiet">Asking Corvex…</p>}>
        <Show when={offered()} fallback={<p class="quiet" data-testid="runs-unoffered">{caps()?.error ?? "This Corvex does not offer runs in the cloud."}</p>}>
          <div class="runs-grid">
            <div>
              <StartRun
                started={(row) => {
                  setRows((known) => mergeRuns([row], known));
                  setPicked(row.id);
                }}
              />
              <div class="card">
                <div class="card-head">
                  <strong>Runs</strong>
                  <span class="quiet small">{listed.loading ? "reading…" : ""}</span>
                </div>
                <Show when={error()}>
                  <p class="error">{error()}</p>
                </Show>
                <ul class="plain run-list" data-testid="run-list">
                  <For each={rows()} fallback={<li class="quiet">No run yet.</li>}>
                    {(r) => (
                      <li>
                        <button class={picked() === r.id ? "run-open active" : "run-open"} onClick={() => setPicked(r.id)}>
                          <span class={`badge ${stateTone(r.state)}`}>{r.state}</span>
                          <span class="grow ellipsis">{r.task || r.id}</span>
                          <span class="quiet small">{r.agent}</span>
                        </button>
                      </li>
                    )}
                  </For>
                </ul>
              </div>
            </div>
            {/* Keyed on the id: a run's new state must not start its reads over. */}
            <Show when={current() ? picked() : null} keyed fallback={<p class="quiet pad">Pick a run to follow what it does.</p>}>
              {(_id: string) => <RunDetail run={current()!} changed={changed} />}
            </Show>
          </div>
        </Show>
      </Show>
    </section>
  );
}

const EMPTY_FORM: RunnerForm = { forge: "github", target: "", name: "", labels: "", where: "personal", team: "" };

function Runners() {
  const [doc, { refetch }] = createResource(readRunners);
  const [form, setForm] = createSignal<RunnerForm>({ ...EMPTY_FORM });
  const [token, setToken] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const offer = () => (doc()?.offer ?? {}) as { list?: boolean; add?: boolean; remove?: boolean };
  const rows = () => runnerRows(doc());
  const set = <K extends keyof RunnerForm>(k: K, v: RunnerForm[K]) => setForm((f) => ({ ...f, [k]: v }));
  const add = async () => {
    setBusy(true);
    setError("");
    try {
      const a = await addRunner(runnerAddArgs(form()), token());
      if (a.ok === false) setError(a.code === "not_offered" ? "This Corvex cannot add runners." : a.error || `Corvex refused (${a.code}).`);
      else {
        setToken("");
        setForm({ ...EMPTY_FORM });
        toast.done("The runner was added.");
        void refetch();
      }
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string, name: string) => {
    if (!(await confirm({ title: `Remove the runner ${name}?`, body: "Its forge no longer sends jobs to it.", confirmLabel: "Remove", danger: true }))) return;
    try {
      const a = await removeRunner(id);
      if (a.ok === false) toast.error(a.error || `Corvex refused (${a.code}).`);
      else toast.done("The runner was removed.");
      void refetch();
    } catch (e) {
      toast.error(e);
    }
  };
  return (
    <section class="team-section" aria-label="CI runners" data-testid="cloud-runners">
      <header class="row">
        <h2>CI runners on cloud computers</h2>
        <span class="grow" />
        <button class="ghost" onClick={() => void refetch()}>
          Refresh
        </button>
      </header>
      <Show when={doc()} fallback={<p class="quiet">Asking Corvex…</p>}>
        {(d) => (
          <Show when={offer().list !== false || d().ok} fallback={<p class="quiet">This Corvex does not offer CI runners.</p>}>
            <div class="runners-grid">
              <div class="card">
                <div class="card-head">
                  <strong>Runners</strong>
                </div>
                <Show when={d().ok === false}>
                  <p class="error">{d().code === "not_offered" ? "This Corvex does not offer CI runners." : d().error || `Corvex refused (${d().code}).`}</p>
                </Show>
                <Show when={d().ok && d().available === false}>
                  <p class="quiet small">Your team's cloud has no runners for you here.</p>
                </Show>
                <ul class="plain" data-testid="runner-list">
                  <For each={rows()} fallback={<Show when={d().ok}><li class="quiet">No runner yet.</li></Show>}>
                    {(r) => (
                      <li class="runner-row">
                        <div class="row">
                          <span class="badge">{r.forge || "forge"}</span>
                          <strong>{r.name}</strong>
                          <Show when={r.state}>
                            <span class="badge">{r.state}</span>
                          </Show>
                          <span class="grow" />
                          <Show when={offer().remove}>
                            <button class="ghost danger" onClick={() => void remove(r.id, r.name)}>
                              Remove…
                            </button>
                          </Show>
                        </div>
                        <div class="quiet small runner-what">
                          {r.target}
                          {r.labels.length ? ` · ${r.labels.join(", ")}` : ""}
                          {r.computer ? ` · on ${r.computer}` : ""}
                        </div>
                      </li>
                    )}
                  </For>
                </ul>
              </div>
              <Show when={offer().add}>
                <div class="card runner-add" data-testid="runner-add">
                  <div class="card-head">
                    <strong>Add a runner</strong>
                  </div>
                  <div class="form-grid">
                    <label>
                      <span>Forge</span>
                      <select value={form().forge} onChange={(e) => set("forge", e.currentTarget.value as RunnerForm["forge"])} aria-label="Forge">
                        <option value="github">GitHub</option>
                        <option value="gitlab">GitLab</option>
                      </select>
                    </label>
                    <label>
                      <span>{form().forge === "github" ? "Repository" : "Address"}</span>
                      <input value={form().target} onInput={(e) => set("target", e.currentTarget.value)} placeholder={form().forge === "github" ? "owner/repo" : "https://gitlab.example.com"} aria-label="Runner target" />
                    </label>
                    <label>
                      <span>Name</span>
                      <input value={form().name} onInput={(e) => set("name", e.currentTarget.value)} placeholder="optional" aria-label="Runner name" />
                    </label>
                    <label>
                      <span>Labels</span>
                      <input value={form().labels} onInput={(e) => set("labels", e.currentTarget.value)} placeholder="linux, gpu" aria-label="Runner labels" />
                    </label>
                    <label>
                      <span>Computer</span>
                      <select value={form().where} onChange={(e) => set("where", e.currentTarget.value as RunnerForm["where"])} aria-label="Runner computer">
                        <option value="personal">My personal computer</option>
                        <option value="team">A team's computer</option>
                      </select>
                    </label>
                    <Show when={form().where === "team"}>
                      <label>
                        <span>Team id</span>
                        <input value={form().team} onInput={(e) => set("team", e.currentTarget.value)} aria-label="Runner team" />
                      </label>
                    </Show>
                    <label>
                      <span>Registration token</span>
                      <input type="password" autocomplete="off" value={token()} onInput={(e) => setToken(e.currentTarget.value)} placeholder="from the forge's runner settings" aria-label="Registration token" />
                    </label>
                  </div>
                  <p class="quiet small">The token goes to Corvex on its standard input only; it is not kept here.</p>
                  <div class="card-actions">
                    <button class="primary" onClick={() => void add()} disabled={busy() || !form().target.trim()}>
                      {busy() ? "Adding…" : "Add runner"}
                    </button>
                  </div>
                  <Show when={error()}>
                    <ErrorLine sentence={error()} testid="runner-error" />
                  </Show>
                </div>
              </Show>
            </div>
          </Show>
        )}
      </Show>
    </section>
  );
}

export function CloudRunsView() {
  return (
    <div class="team-page" data-testid="runs-view">
      <CompanionNote sentence="Runs in the cloud and CI runners need Corvex, which is not installed on this computer; sessions on this computer still work." />
      <Runs />
      <Runners />
    </div>
  );
}
