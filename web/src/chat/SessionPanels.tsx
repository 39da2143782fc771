// Side-panel pages about a session beyond its conversation: what the
// companion recorded (statistics and the activity replay), its saved context
// sessions and hand-off packages, the files it touched with the review
// of the turn that touched them, and the long tool results its transcript keeps.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { HandoffAnswer, SavedSessionAnswer } from "../bridge/commands/sessionData";
import { sessionById } from "../state/sessions";
import { confirm } from "../ui/dialog";
import type { ItemContext } from "./Items";
import { openTurnReview } from "./store";
import { agentState } from "../state/agentEvents";
import { ACTIVITY_KINDS, sinceOf, handoverId, handoverRecord, type Activity, type HandoverGit, type Metrics } from "./sessionData";
import { ErrorLine } from "../ui/ErrorLine";
import * as reads from "./sessionReads";

function atOf(ctx: ItemContext): reads.At {
  return { cwd: ctx.cwd(), host: ctx.host() };
}

function when(ts: string): string {
  const t = Date.parse(ts);
  return Number.isNaN(t) ? ts : new Date(t).toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// The companion's statistics and its record of what the session did, whole
// or from a moment on and of chosen kinds.
export function ActivityPanel(props: { sessionId: string; ctx: ItemContext }) {
  const [metrics, { refetch: refetchMetrics }] = createResource(() => reads.readMetrics(props.sessionId));
  const [kinds, setKinds] = createSignal<string[]>([]);
  const [since, setSince] = createSignal("");
  const [activity, setActivity] = createSignal<Activity | null>(null);
  const [busy, setBusy] = createSignal(false);
  const load = async () => {
    setBusy(true);
    setActivity(await reads.readActivity(atOf(props.ctx), props.sessionId, sinceOf(since()), kinds()));
    setBusy(false);
  };
  void load();
  const toggle = (k: string) => setKinds(kinds().includes(k) ? kinds().filter((x) => x !== k) : [...kinds(), k]);
  return (
    <div class="side-activity" data-testid="chat-activity">
      <section aria-label="Session statistics">
        <h4 class="side-h">
          Statistics{" "}
          <button class="link" onClick={() => void refetchMetrics()}>
            Refresh
          </button>
        </h4>
        <Show when={metrics()} fallback={<p class="quiet">Asking Corvex…</p>}>
          {(m) => (
            <Show when={m().ok && (m() as Extract<Metrics, { ok: true }>)} fallback={<p class="quiet" data-testid="metrics-why">{(m() as { why: string }).why}</p>}>
              {(ok) => (
                <Show when={ok().rows.length} fallback={<p class="quiet">Corvex has no statistics for this session yet.</p>}>
                  <dl class="side-facts" data-testid="metrics">
                    <For each={ok().rows}>
                      {([k, v]) => (
                        <>
                          <dt>{k}</dt>
                          <dd>{v}</dd>
                        </>
                      )}
                    </For>
                  </dl>
                </Show>
              )}
            </Show>
          )}
        </Show>
      </section>
      <section aria-label="Activity">
        <h4 class="side-h">Activity</h4>
        <div class="side-filters">
          <For each={ACTIVITY_KINDS}>
            {([k, label]) => (
              <button class={kinds().includes(k) ? "chip active" : "chip"} aria-pressed={kinds().includes(k)} onClick={() => toggle(k)}>
                {label}
              </button>
            )}
          </For>
        </div>
        <div class="side-actions">
          <label class="quiet">
            Since <input type="datetime-local" step="1" aria-label="Activity since" value={since()} onInput={(e) => setSince(e.currentTarget.value)} />
          </label>
          <button disabled={busy()} onClick={() => void load()}>
            {busy() ? "Reading…" : "Show"}
          </button>
        </div>
        <Show when={activity()}>
          {(a) => (
            <Show when={a().ok && (a() as Extract<Activity, { ok: true }>)} fallback={<ErrorLine sentence={(a() as { error: string }).error} />}>
              {(ok) => (
                <>
                  <p class="quiet" data-testid="activity-count">
                    {ok().rows.length === 0
                      ? "Nothing recorded."
                      : `${ok().rows.length}${ok().total !== null && ok().total! > ok().rows.length ? ` of ${ok().total}` : ""} events${ok().truncated ? ", the newest shown" : ""}.`}
                    {!ok().filtered ? " The host's companion gives its whole recent list: the filters were not applied." : ""}
                  </p>
                  <ol class="side-list side-events" data-testid="activity">
                    <For each={ok().rows}>
                      {(r) => (
                        <li data-kind={r.kind}>
                          <span class="badge">{ACTIVITY_KINDS.find(([k]) => k === r.kind)?.[1] ?? r.kind}</span>
                          <span class="side-event-text" title={r.text}>
                            {r.text}
                          </span>
                          <span class="quiet">{when(r.when)}</span>
                        </li>
                      )}
                    </For>
                  </ol>
                </>
              )}
            </Show>
          )}
        </Show>
      </section>
    </div>
  );
}

// The files the session's tool calls touched, each with the review of its turn.
export function TouchedFiles(props: { sessionId: string; ctx: ItemContext; agentSessionId: string | null }) {
  // Asked again after each turn: the transcript has grown. The source is a
  // new record each turn, since Solid asks again only when it changes.
  const turns = () => agentState.sessions[props.sessionId]?.turnsEnded ?? 0;
  const [list] = createResource(
    () => (props.agentSessionId ? { sid: props.agentSessionId, turn: turns() } : null),
    ({ sid }) => reads.readTouched(atOf(props.ctx), props.sessionId, sid),
  );
  return (
    <Show when={(list() ?? []).length}>
      <h4 class="side-h">Touched files</h4>
      <ul class="side-list" data-testid="touched">
        <For each={list()}>
          {(t) => (
            <li>
              <span class="side-path" title={t.path}>
                {t.path.split("/").pop()}
              </span>
              <span class="quiet">{when(t.ts)}</span>
              <span class="grow" />
              <Show when={t.turn !== undefined} fallback={<span class="quiet">no turn marked</span>}>
                <button class="link" onClick={() => openTurnReview(props.sessionId, t.turn!, t.rel)}>
                  Review turn {t.turn}
                </button>
              </Show>
            </li>
          )}
        </For>
      </ul>
    </Show>
  );
}

// The companion's saved context sessions of the project and its hand-off
// packages: list, look at one, save and restore, pull, export, merge, create
// and import.
export function ContextPanel(props: { sessionId: string; ctx: ItemContext }) {
  const [error, setError] = createSignal("");
  const [shown, setShown] = createSignal<{ title: string; text: string; fields?: Record<string, string> } | null>(null);
  const [busy, setBusy] = createSignal(false);
  const run = async <T,>(f: () => Promise<T>): Promise<T | undefined> => {
    setError("");
    setBusy(true);
    try {
      return await f();
    } catch (e) {
      setError(sentenceOf(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  const cwd = () => props.ctx.cwd();
  const session = (action: string, extra: { id?: string; app?: string } = {}) => reads.contextSession(cwd(), action, extra);
  const handoff = (action: string, extra: { path?: string; paths?: string[] } = {}) => reads.contextHandoff(cwd(), action, extra);
  const [saved, { refetch: refetchSaved }] = createResource(() => session("list").catch((e: unknown) => ({ error: sentenceOf(e) }) as const));
  const [packages, { refetch: refetchPackages }] = createResource(() => handoff("list").catch((e: unknown) => ({ error: sentenceOf(e) }) as const));
  const [picked, setPicked] = createSignal<string[]>([]);
  const [importPath, setImportPath] = createSignal("");

  const showText = (title: string, a: SavedSessionAnswer | HandoffAnswer | undefined) => {
    if (!a) return;
    setShown({ title, text: a.text, ...("fields" in a && a.fields && Object.keys(a.fields).length ? { fields: a.fields } : {}) });
  };
  const restore = async () => {
    const ok = await confirm({
      title: "Restore this session's context?",
      body: "Corvex brings back the context it saved for this session; what it compacted since is cleared.",
      confirmLabel: "Restore",
    });
    if (!ok) return;
    const a = await run(() => session("restore", { app: props.sessionId }));
    if (a) setShown({ title: a.cleared ? "Restored: compaction cleared" : "Restored", text: a.text });
  };
  return (
    <div class="side-context" data-testid="chat-context">
      <section aria-label="Saved sessions">
        <h4 class="side-h">Saved context sessions</h4>
        <div class="side-actions">
          <button disabled={busy()} onClick={() => void run(() => session("save")).then((a) => (showText("Saved", a), void refetchSaved()))}>
            Save now
          </button>
          <button disabled={busy()} onClick={() => void run(() => session("status")).then((a) => showText("Status", a))}>
            Status
          </button>
          <button disabled={busy()} onClick={() => void restore()}>
            Restore…
          </button>
        </div>
        <Show when={saved()}>
          {(s) => (
            <Show when={!("error" in s()) && (s() as SavedSessionAnswer)} fallback={<p class="error">{(s() as { error: string }).error}</p>}>
              {(ok) => (
                <Show when={ok().rows?.length} fallback={<p class="quiet">No saved sessions in this project.</p>}>
                  <ul class="side-list" data-testid="saved-sessions">
                    <For each={ok().rows}>
                      {(r) => (
                        <li>
                          <button class="link" title="Show what Corvex saved" onClick={() => void run(() => session("show", { id: r.id })).then((a) => showText(r.id, a))}>
                            {r.id}
                          </button>
                          <span class="side-event-text">{r.task}</span>
                          <span class="quiet">
                            {r.version !== null ? `v${r.version}` : ""}
                            {r.calls !== null ? ` · ${r.calls} calls` : ""}
                            {r.tokens !== null ? ` · ${r.tokens.toLocaleString("en-US")} tokens` : ""}
                          </span>
                        </li>
                      )}
                    </For>
                  </ul>
                  <Show when={ok().more}>
                    <p class="quiet">and {ok().more} more</p>
                  </Show>
                </Show>
              )}
            </Show>
          )}
        </Show>
      </section>
      <section aria-label="Hand-off packages">
        <h4 class="side-h">Hand-off packages</h4>
        <div class="side-actions">
          <button disabled={busy()} onClick={() => void run(() => handoff("create")).then((a) => (showText("Created", a), void refetchPackages()))}>
            Create
          </button>
          <button
            disabled={busy() || picked().length < 2 || picked().length > 8}
            title="Merge two to eight ticked packages"
            onClick={() => void run(() => handoff("merge", { paths: picked() })).then((a) => (showText("Merged", a), setPicked([]), void refetchPackages()))}
          >
            Merge {picked().length > 1 ? picked().length : ""}
          </button>
        </div>
        <Show when={packages()}>
          {(p) => (
            <Show when={!("error" in p()) && (p() as HandoffAnswer)} fallback={<p class="error">{(p() as { error: string }).error}</p>}>
              {(ok) => (
                <Show when={ok().ledgers?.length} fallback={<p class="quiet">No hand-off packages in this project.</p>}>
                  <ul class="side-list" data-testid="packages">
                    <For each={ok().ledgers}>
                      {(path) => (
                        <li>
                          <input
                            type="checkbox"
                            aria-label={`Pick ${path} to merge`}
                            checked={picked().includes(path)}
                            onChange={(e) => setPicked(e.currentTarget.checked ? [...picked(), path] : picked().filter((x) => x !== path))}
                          />
                          <span class="side-path" title={path}>
                            {path.split("/").pop()}
                          </span>
                          <span class="grow" />
                          <button class="link" onClick={() => void run(() => handoff("show", { path })).then((a) => showText(path, a))}>
                            Show
                          </button>
                          <button class="link" onClick={() => void run(() => handoff("pull", { path })).then((a) => showText(`Pulled ${path}`, a))}>
                            Pull
                          </button>
                          <button class="link" onClick={() => void run(() => handoff("export", { path })).then((a) => showText(`Exported ${path}`, a))}>
                            Export
                          </button>
                        </li>
                      )}
                    </For>
                  </ul>
                </Show>
              )}
            </Show>
          )}
        </Show>
        <div class="side-actions">
          <input
            class="grow"
            aria-label="Package file to import"
            placeholder="Path of a .json bundle in this project"
            value={importPath()}
            onInput={(e) => setImportPath(e.currentTarget.value)}
          />
          <button
            disabled={busy() || !importPath().trim()}
            onClick={() => {
              const p = importPath().trim();
              const path = p.startsWith("/") ? p : `${cwd().replace(/\/+$/, "")}/${p}`;
              void run(() => handoff("import", { path })).then((a) => (showText(`Imported ${path}`, a), a && setImportPath(""), void refetchPackages()));
            }}
          >
            Import
          </button>
        </div>
      </section>
      <Handover sessionId={props.sessionId} ctx={props.ctx} />
      <Show when={error()}>
        <ErrorLine sentence={error()} testid="context-error" />
      </Show>
      <Show when={shown()}>
        {(s) => (
          <div class="side-view" data-testid="context-shown">
            <div class="quiet">{s().title}</div>
            <Show when={s().fields}>
              {(f) => (
                <dl class="side-facts">
                  <For each={Object.entries(f())}>
                    {([k, v]) => (
                      <>
                        <dt>{k}</dt>
                        <dd>{v}</dd>
                      </>
                    )}
                  </For>
                </dl>
              )}
            </Show>
            <pre class="side-answer">{s().text}</pre>
          </div>
        )}
      </Show>
    </div>
  );
}

// A hand-over of the session's work to whoever goes on with it: the
// worktree's facts at this moment and the person's note, kept by the
// companion as project knowledge.
function Handover(props: { sessionId: string; ctx: ItemContext }) {
  const [git, setGit] = createSignal<HandoverGit | null>(null);
  const [note, setNote] = createSignal("");
  const [error, setError] = createSignal("");
  const [saved, setSaved] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const look = async () => {
    setError("");
    setSaved("");
    setBusy(true);
    const r = await reads.readHandoverGit(atOf(props.ctx));
    if ("git" in r) setGit(r.git);
    else setError(r.error);
    setBusy(false);
  };
  const save = async () => {
    const g = git();
    if (!g) return;
    setError("");
    setBusy(true);
    const now = new Date();
    const record = handoverRecord({
      id: handoverId(now),
      session: props.sessionId,
      title: sessionById(props.sessionId)?.title ?? "",
      note: note().trim(),
      at: now.toISOString(),
      git: g,
    });
    const r = await reads.saveHandover(props.ctx.cwd(), record);
    if ("error" in r) setError(r.error);
    else {
      setSaved(r.said);
      setNote("");
      setGit(null);
    }
    setBusy(false);
  };
  return (
    <section aria-label="Hand over" data-testid="handover">
      <h4 class="side-h">Hand over this session</h4>
      <Show
        when={git()}
        fallback={
          <div class="side-actions">
            <button disabled={busy()} onClick={() => void look()}>
              {busy() ? "Looking…" : "Write a hand-over…"}
            </button>
          </div>
        }
      >
        {(g) => (
          <>
            <p class="quiet" data-testid="handover-facts">
              {g().branch ? `On ${g().branch}` : "No branch"}
              {g().head ? ` at ${g().head!.slice(0, 8)}` : ""}; {g().files.length} changed file{g().files.length === 1 ? "" : "s"}
              {g().uncommitted ? `, ${g().uncommitted} not committed` : ""}
              {g().patch_cut ? "; the patch is cut" : ""}.
            </p>
            <textarea
              class="side-note"
              rows={4}
              maxLength={2000}
              aria-label="Hand-over note"
              placeholder="What is done, what is left, what to watch out for"
              value={note()}
              onInput={(e) => setNote(e.currentTarget.value)}
            />
            <div class="side-actions">
              <button class="primary" disabled={busy() || !note().trim()} onClick={() => void save()}>
                Keep the hand-over
              </button>
              <button class="ghost" disabled={busy()} onClick={() => setGit(null)}>
                Cancel
              </button>
            </div>
          </>
        )}
      </Show>
      <Show when={saved()}>
        <p class="quiet" role="status" data-testid="handover-saved">
          {saved()}
        </p>
      </Show>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
    </section>
  );
}

// The tool results the transcript keeps that were long or archived by the
// companion, each opened whole on request.
export function ToolResults(props: { sessionId: string; ctx: ItemContext; agentSessionId: string | null }) {
  // Asked again after each turn: the transcript has grown (a new record each
  // turn, as above).
  const turns = () => agentState.sessions[props.sessionId]?.turnsEnded ?? 0;
  const [list] = createResource(
    () => ({ sid: props.agentSessionId ?? "", turn: turns() }),
    async ({ sid }) => (sid ? reads.readToolResults(atOf(props.ctx), sid) : []),
  );
  const [open, setOpen] = createSignal<string | null>(null);
  const [full, setFull] = createSignal<{ id: string; text: string; truncated: boolean } | { id: string; error: string } | null>(null);
  const show = async (toolUseId: string) => {
    if (open() === toolUseId) {
      setOpen(null);
      return;
    }
    setOpen(toolUseId);
    setFull(null);
    setFull(await reads.readToolResult(atOf(props.ctx), props.agentSessionId ?? "", toolUseId));
  };
  const shown = (id: string) => {
    const f = full();
    return f && f.id === id ? f : null;
  };
  return (
    <div data-testid="tool-results">
      <Show when={list() !== undefined} fallback={<p class="quiet">Reading the transcript…</p>}>
        <Show when={list()!.length} fallback={<p class="quiet">No long tool results in this session's transcript.</p>}>
          <ul class="side-list side-results">
            <For each={list()}>
              {(r) => (
                <li data-testid="tool-result" data-state={r.failed ? "failed" : "ok"}>
                  <button class="side-result-head link" aria-expanded={open() === r.id} onClick={() => void show(r.id)}>
                    <span class="badge">{r.tool}</span>
                    <span class="side-path" title={r.arg}>
                      {r.arg}
                    </span>
                    <Show when={r.failed}>
                      <span class="badge danger">failed</span>
                    </Show>
                  </button>
                  <div class="side-result-line">
                    <span class="side-event-text" title={r.summary}>
                      {r.summary || "No summary line."}
                    </span>
                    <span class="quiet">{r.size}</span>
                    <Show when={r.when}>
                      <span class="quiet">{when(r.when)}</span>
                    </Show>
                  </div>
                  <Show when={r.archive}>
                    <p class="quiet" data-testid="tool-result-archive">
                      Kept whole by Corvex as {r.archive}
                    </p>
                  </Show>
                  <Show when={open() === r.id}>
                    <Show when={shown(r.id)} fallback={<p class="quiet">Reading the result…</p>}>
                      {(f) => (
                        <Show when={"text" in f() && (f() as { text: string; truncated: boolean })} fallback={<ErrorLine sentence={(f() as { error: string }).error} />}>
                          {(t) => (
                            <>
                              <pre class="side-result-text" data-testid="tool-result-text">
                                {t().text}
                              </pre>
                              <Show when={t().truncated}>
                                <p class="quiet">Cut at 2 MiB: the transcript holds more.</p>
                              </Show>
                            </>
                          )}
                        </Show>
                      )}
                    </Show>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </Show>
    </div>
  );
}
