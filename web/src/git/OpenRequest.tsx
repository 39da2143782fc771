// Opening a pull request for the checked-out branch from Source Control, or
// showing the one that is already open for it.
import { Show, createResource, createSignal } from "solid-js";
import { disclosure } from "../ui/disclosure";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { openTab } from "../state/workbench";
import { openRequest, readRequestStatus, showRequestPage } from "./commands";
import { signInHint } from "./model";

export function OpenRequest(props: { cwd: string; kind: string | null; branch: string | null; base: string | null; onDone: () => void }) {
  const [status, { refetch }] = createResource(
    () => (props.kind ? { cwd: props.cwd, kind: props.kind } : null),
    readRequestStatus,
  );
  const [open, setOpen] = createSignal(false);
  const [title, setTitle] = createSignal(props.branch ?? "");
  const [body, setBody] = createSignal("");
  const [base, setBase] = createSignal(props.base ?? "");
  const [draft, setDraft] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const [opened, setOpened] = createSignal<string | null>(null);
  // GitLab says "merge request" and numbers them with "!".
  const gitlab = () => props.kind === "gitlab";
  const noun = () => (gitlab() ? "merge request" : "pull request");
  const sign = () => (gitlab() ? "!" : "#");
  const showAll = () => {
    const name = props.cwd.split("/").filter(Boolean).pop() ?? props.cwd;
    openTab({ key: `prs::${props.cwd}`, kind: "prs", title: `Pull requests: ${name}`, data: { cwd: props.cwd } });
  };
  const create = async () => {
    if (!props.kind) return;
    setBusy(true);
    setError("");
    try {
      const r = await openRequest(props.cwd, props.kind, { title: title(), body: body(), base: base().trim(), draft: draft() });
      toast.done(`The ${noun()} was opened.`);
      setOpened(r.url);
      void refetch();
      props.onDone();
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <details class="scm-more" ref={disclosure} open={open()} onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>{gitlab() ? "Merge request" : "Pull request"}</summary>
      <Show when={props.kind} fallback={<p class="quiet">Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.</p>}>
        <Show when={status()}>
          {(s) => (
            <p data-testid="open-request">
              <strong>
                {sign()}
                {s().number}
              </strong>{" "}
              {s().title} <span class="quiet">{s().state}{s().draft ? ", draft" : ""}</span>{" "}
              <Show when={s().url}>
                <button class="ghost small" onClick={() => void showRequestPage(s().url!).catch(toast.error)}>
                  Open on the forge
                </button>
              </Show>
              <button class="ghost small" onClick={showAll} data-testid="review-requests">
                Review with its pipeline
              </button>
            </p>
          )}
        </Show>
        <Show when={!status() && opened()}>
          <p data-testid="open-request">
            Opened {opened()}{" "}
            <button class="ghost small" onClick={showAll} data-testid="review-requests">
              Review with its pipeline
            </button>
          </p>
        </Show>
        <Show when={!status() && !status.loading && !opened()}>
          <div class="field">
            <input placeholder="Title" value={title()} onInput={(e) => setTitle(e.currentTarget.value)} aria-label="Title" />
            <textarea placeholder="What it does and why" rows={4} value={body()} onInput={(e) => setBody(e.currentTarget.value)} aria-label="Description" />
            <div class="row">
              <input placeholder="Base branch (default)" value={base()} onInput={(e) => setBase(e.currentTarget.value)} aria-label="Base branch" />
              <label class="check nowrap">
                <input type="checkbox" checked={draft()} onChange={(e) => setDraft(e.currentTarget.checked)} /> Draft
              </label>
            </div>
            <div class="row">
              <span class="grow" />
              <button class="primary" onClick={() => void create()} disabled={busy() || !title().trim()}>
                {busy() ? "Opening…" : `Open ${noun()}`}
              </button>
            </div>
            <Show when={error()}>
              <div class="error" role="alert" data-testid="open-request-error">
                <p>{error()}</p>
                <Show when={signInHint(props.kind, error())}>{(h) => <p class="small">{h()}</p>}</Show>
              </div>
            </Show>
          </div>
        </Show>
      </Show>
    </details>
  );
}
