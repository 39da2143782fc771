// The decisions of a project: the files in its repository (drafts among
// them, editable), the team's list from its service, the suggestions of the
// last review, and the rules block that agents receive from the active ones.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { DecisionsAnswer } from "../bridge/commands/teamStop";
import { toast } from "../state/toasts";
import { draftIdOf, newDraftText, nextDraftId, typedDraftId, withIdLine } from "./drafts";
import { projectsInUse, type ProjectPlace } from "./places";
import { readDecisions, saveDraft } from "./decisions";
import { rulesBlock } from "./rules";

interface RepoFile {
  name: string;
  text: string;
  draft?: boolean;
}

interface TeamRule {
  id: string;
  title: string;
  statement: string;
  status: string;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

// The repository's decision files, and the names it passed over (links,
// files too large to read, names it does not take).
export function repoFiles(repo: unknown): { files: RepoFile[]; skipped: string[]; reason: string | null } {
  const r = obj(repo);
  if (!r) return { files: [], skipped: [], reason: null };
  if (r.ok === false) return { files: [], skipped: [], reason: typeof r.reason === "string" ? r.reason : "The decisions could not be read." };
  const files = Array.isArray(r.files) ? (r.files.filter((f) => obj(f) && typeof (f as RepoFile).name === "string") as RepoFile[]) : [];
  const skipped = Array.isArray(r.skipped) ? r.skipped.filter((n): n is string => typeof n === "string") : [];
  return { files, skipped, reason: null };
}

// The team's list: every decision with its status; `offered` false when the
// service has no list, `reason` when it could not be read.
export function teamRules(listing: unknown): { offered: boolean; reason: string | null; rules: TeamRule[] } {
  const l = obj(listing);
  if (!l || l.offered !== true) return { offered: false, reason: null, rules: [] };
  if (l.ok !== true) return { offered: true, reason: typeof l.reason === "string" ? l.reason : "The team's decisions could not be read.", rules: [] };
  const doc = l.doc;
  const d = obj(doc);
  const list = Array.isArray(doc) ? doc : Array.isArray(d?.decisions) ? d!.decisions : Array.isArray(d?.items) ? d!.items : [];
  const rules: TeamRule[] = [];
  for (const item of list as unknown[]) {
    const i = obj(item);
    if (!i || typeof i.id !== "string" || typeof i.title !== "string") continue;
    rules.push({ id: i.id, title: i.title, statement: typeof i.statement === "string" ? i.statement : "", status: typeof i.status === "string" ? i.status : "active" });
  }
  return { offered: true, reason: null, rules };
}

// A draft is never written over: an edit is saved as a new draft, under an
// id the person may change, with the text's id line naming it.
function Draft(props: { place: ProjectPlace; file: RepoFile; taken: ReadonlySet<string>; saved: () => void }) {
  const [text, setText] = createSignal(props.file.text);
  const [error, setError] = createSignal("");
  const [saveAs, setSaveAs] = createSignal(nextDraftId(draftIdOf(props.file.name), props.taken));
  const save = async () => {
    setError("");
    const id = typedDraftId(saveAs());
    try {
      const a = await saveDraft(props.place, id, withIdLine(text(), id));
      toast.done(`Draft saved as ${a.path}.`);
      props.saved();
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  return (
    <div class="draft">
      <textarea rows={5} value={text()} onInput={(e) => setText(e.currentTarget.value)} aria-label={`Draft ${draftIdOf(props.file.name)}`} />
      <div class="row">
        <label class="small">
          Save as{" "}
          <input value={saveAs()} onInput={(e) => setSaveAs(e.currentTarget.value)} aria-label={`New id for ${draftIdOf(props.file.name)}`} />
        </label>
        <button onClick={() => void save()} disabled={text() === props.file.text}>
          Save as a new draft
        </button>
        <Show when={error()}>
          <span class="error" role="alert">
            {error()}
          </span>
        </Show>
      </div>
      <p class="quiet small">Drafts are never written over: an edit is kept as a new draft beside this one.</p>
    </div>
  );
}

export function Decisions() {
  const [pick, setPick] = createSignal<number>(0);
  const place = () => projectsInUse()[pick()] ?? null;
  const [answer, { refetch }] = createResource(() => place(), readDecisions);
  const [newId, setNewId] = createSignal("");
  const [newError, setNewError] = createSignal("");
  const addDraft = async () => {
    const p = place();
    if (!p || !newId().trim()) return;
    const id = typedDraftId(newId());
    setNewError("");
    try {
      await saveDraft(p, id, newDraftText(id));
      setNewId("");
      void refetch();
    } catch (e) {
      setNewError(sentenceOf(e));
    }
  };
  return (
    <section aria-label="Decisions" class="team-section" data-testid="decisions">
      <header class="row">
        <h2>Decisions</h2>
        <span class="grow" />
        <Show when={projectsInUse().length > 1}>
          <select onChange={(e) => setPick(Number(e.currentTarget.value))} aria-label="Project">
            <For each={projectsInUse()}>{(p, i) => <option value={i()}>{p.host ? `${p.name} (${p.host})` : p.name}</option>}</For>
          </select>
        </Show>
        <button class="ghost" onClick={() => void refetch()} disabled={!place()}>
          Refresh
        </button>
      </header>
      <Show when={place()} fallback={<p class="quiet">Open a session in a project, or add a project, to see its decisions.</p>}>
        {/* Keyed: every answer, a refresh's or a save's, draws the lists anew. */}
        <Show when={answer()} keyed>
          {(a) => {
            const d = a as DecisionsAnswer & { error?: string };
            if (d.error) return <p class="error">{d.error}</p>;
            const repo = repoFiles(d.repo);
            const taken = new Set(repo.files.map((f) => draftIdOf(f.name)));
            const team = teamRules(d.cloud);
            const review = obj(d.review);
            return (
              <div class="decisions">
                <h3>In the repository</h3>
                <Show when={repo.reason}>
                  <p class="error">{repo.reason}</p>
                </Show>
                <Show when={repo.files.length} fallback={<p class="quiet">No decision files in .corvex/decisions.</p>}>
                  <ul class="plain">
                    <For each={repo.files}>
                      {(f) => (
                        <li>
                          <strong>{f.name}</strong>
                          <Show when={f.draft}>
                            <span class="badge">draft</span>
                          </Show>
                          <Show when={f.draft} fallback={<pre class="decision-text">{f.text}</pre>}>
                            <Draft place={place()!} file={f} taken={taken} saved={() => void refetch()} />
                          </Show>
                        </li>
                      )}
                    </For>
                  </ul>
                </Show>
                <Show when={repo.skipped.length}>
                  <p class="quiet small" data-testid="decisions-skipped">
                    Passed over (a link, not a plain file, over 64 KiB, or not readable as text): {repo.skipped.join(", ")}
                  </p>
                </Show>
                <div class="row">
                  <input value={newId()} onInput={(e) => setNewId(e.currentTarget.value)} placeholder="dec-use-sqlite" aria-label="New draft id" />
                  <button onClick={() => void addDraft()} disabled={!newId().trim()}>
                    New draft
                  </button>
                  <Show when={newError()}>
                    <span class="error" role="alert">
                      {newError()}
                    </span>
                  </Show>
                </div>
                <h3>From the team</h3>
                <Show when={team.offered} fallback={<p class="quiet">{d.shared ? "The team's service offers no list of decisions." : "This project is not shared with a team."}</p>}>
                  <Show when={team.reason}>
                    <p class="error">{team.reason}</p>
                  </Show>
                  <ul class="plain">
                    <For each={team.rules}>
                      {(r) => (
                        <li>
                          <code>{r.id}</code> <strong>{r.title}</strong> <span class="badge">{r.status}</span>
                          <div class="quiet">{r.statement}</div>
                        </li>
                      )}
                    </For>
                  </ul>
                </Show>
                <Show when={review && typeof review.text === "string"}>
                  <h3>Suggested by the last review</h3>
                  <pre class="decision-text">{String(review!.text)}</pre>
                </Show>
                <h3>Rules agents receive</h3>
                <Show when={rulesBlock(d.cloud)} fallback={<p class="quiet">No active team rule: agents get no rules block.</p>}>
                  {(block) => (
                    <pre class="rules-block" data-testid="rules-block">
                      {block()}
                    </pre>
                  )}
                </Show>
              </div>
            );
          }}
        </Show>
      </Show>
    </section>
  );
}
