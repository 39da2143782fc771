// Opening a pull request for the checked-out branch from Source Control, or
// showing the one that is already open for it.
import { Show, createResource, createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import { toast } from "../state/toasts";

export function OpenRequest(props: { cwd: string; kind: string | null; branch: string | null; base: string | null; onDone: () => void }) {
  const [status, { refetch }] = createResource(
    () => (props.kind ? { cwd: props.cwd, kind: props.kind } : null),
    (a) => invoke("git_pr_status", a),
  );
  const [open, setOpen] = createSignal(false);
  const [title, setTitle] = createSignal(props.branch ?? "");
  const [body, setBody] = createSignal("");
  const [base, setBase] = createSignal(props.base ?? "");
  const [draft, setDraft] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const create = async () => {
    if (!props.kind) return;
    setBusy(true);
    setError("");
    try {
      const r = await invoke("git_pr_create", { cwd: props.cwd, kind: props.kind, title: title(), body: body(), ...(base().trim() ? { base: base().trim() } : {}), draft: draft() });
      toast.done(r.output || "The pull request was opened.");
      setOpen(false);
      void refetch();
      props.onDone();
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <details class="scm-more" open={open()} onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>Pull request</summary>
      <Show when={props.kind} fallback={<p class="quiet">Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.</p>}>
        <Show when={status()}>
          {(s) => (
            <p>
              <strong>#{s().number}</strong> {s().title} <span class="quiet">{s().state}{s().draft ? ", draft" : ""}</span>{" "}
              <Show when={s().url}>
                <button class="ghost small" onClick={() => void invoke("open_view_link", { url: s().url! }).catch(toast.error)}>
                  Open
                </button>
              </Show>
            </p>
          )}
        </Show>
        <Show when={!status() && !status.loading}>
          <div class="field">
            <input placeholder="Title" value={title()} onInput={(e) => setTitle(e.currentTarget.value)} aria-label="Title" />
            <textarea placeholder="What it does and why" rows={4} value={body()} onInput={(e) => setBody(e.currentTarget.value)} aria-label="Description" />
            <div class="row">
              <input placeholder="Base branch (default)" value={base()} onInput={(e) => setBase(e.currentTarget.value)} aria-label="Base branch" />
              <label class="check">
                <input type="checkbox" checked={draft()} onChange={(e) => setDraft(e.currentTarget.checked)} /> Draft
              </label>
              <span class="grow" />
              <button class="primary" onClick={() => void create()} disabled={busy() || !title().trim()}>
                {busy() ? "Opening…" : "Open pull request"}
              </button>
            </div>
            <Show when={error()}>
              <p class="error" role="alert">
                {error()}
              </p>
            </Show>
          </div>
        </Show>
      </Show>
    </details>
  );
}
