// The new-session dialog: which agent, in which folder (this computer or a
// host, the folder itself or a worktree), with which shell, role and, for
// Claude Code, its model and modes. Start shows the native refusal inline.
import { For, Show, createEffect, createResource, createSignal, on, onCleanup } from "solid-js";
import { Portal } from "solid-js/web";
import { sentenceOf } from "../bridge";
import type { ProjectInfo, RunTarget } from "../bridge/commands/platform";
import { type StartRequest, startSession } from "./lifecycle";
import { SHELL_CHOICE, chooseFolder, listFolder, loadAgents, makeWorktree, readFacts, readHostAliases, readInstalled, readModeOffer, readModels, readPlatform, readRoles, readTargets, type AgentChoice, type Browse } from "./startForm";
import { baseName, targetChoices, targetCommand } from "./model";
import { RecentConversations } from "./Recent";
import { projects } from "../state/projects";
import { ErrorLine } from "../ui/ErrorLine";
import { focusWhenShown, holdFocus } from "../ui/focus";

import { type NewSessionPrefill, closeNewSession, newSessionOpen, newSessionPrefill as openWith, openNewSession } from "../state/newSession";
export { type NewSessionPrefill, newSessionOpen, openNewSession };


export function NewSessionHost() {
  return (
    <Show when={openWith()} keyed>
      {(prefill) => (
        <Portal>
          <NewSessionDialog prefill={prefill} onClose={closeNewSession} />
        </Portal>
      )}
    </Show>
  );
}

function NewSessionDialog(props: { prefill: NewSessionPrefill; onClose: () => void }) {
  // Each lookup settles to a value: a refused one shows its sentence, never
  // breaks the dialog (an errored resource would throw where it is read).
  const [agentsError, setAgentsError] = createSignal("");
  const [agents] = createResource(() =>
    loadAgents().catch((e: unknown) => {
      setAgentsError(sentenceOf(e));
      return [SHELL_CHOICE];
    }),
  );
  const [platform] = createResource(readPlatform);
  const [hosts] = createResource(readHostAliases);
  const [roles] = createResource(readRoles);
  const [models] = createResource(readModels);

  const [agent, setAgent] = createSignal(props.prefill.agent ?? "shell");
  const [host, setHost] = createSignal(props.prefill.host ?? "");
  const [cwd, setCwd] = createSignal(props.prefill.cwd ?? "");
  const [where, setWhere] = createSignal("folder"); // "folder", a worktree path, or "new"
  const [branch, setBranch] = createSignal("");
  const [shell, setShell] = createSignal("");
  const [role, setRole] = createSignal("");
  const [target, setTarget] = createSignal("");
  const [title, setTitle] = createSignal("");
  const [stream, setStream] = createSignal(false);
  const [model, setModel] = createSignal("");
  const [effort, setEffort] = createSignal("");
  const [permission, setPermission] = createSignal("");
  const [mode, setMode] = createSignal("");
  const [balance, setBalance] = createSignal(false);
  const [resumeId, setResumeId] = createSignal("");
  const [prompt, setPrompt] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [browse, setBrowse] = createSignal<Browse | null>(null);

  // Which agents this computer has: marked in the list, and said when the
  // one chosen is missing. Not known, nothing is marked.
  const [found] = createResource(readInstalled);
  const installed = (id: string) => (id === "shell" ? true : found()?.get(id));
  const marked = (a: AgentChoice) => (host() ? "" : installed(a.id) === true ? "installed" : installed(a.id) === false ? "not installed" : "");
  const choice = () => agents()?.find((a) => a.id === agent()) ?? SHELL_CHOICE;
  // Replace is offered only where Corvex can serve the folder; asked for
  // Claude Code on this computer once a folder is given.
  const [offer, setOffer] = createSignal<{ replace: boolean; why: string } | null>(null);
  let offerTimer: ReturnType<typeof setTimeout> | undefined;
  createEffect(
    on([cwd, host, () => choice().driver], ([path, h, driver]) => {
      clearTimeout(offerTimer);
      setOffer(null);
      if (h || driver !== "claude-pty" || !path.trim()) return;
      offerTimer = setTimeout(() => {
        void readModeOffer(path.trim()).then((o) => {
          if (o === null) return setOffer(null);
          if (cwd() !== path || host() !== h || typeof o?.replace !== "boolean") return;
          setOffer(o);
          if (!o.replace && mode() === "replace") setMode("");
        });
      }, 250);
    }),
  );
  onCleanup(() => clearTimeout(offerTimer));
  const replaceOffered = () => offer()?.replace !== false;
  const claude = () => choice().driver === "claude-pty";
  const terminal = () => choice().driver === "shell" || choice().driver === "terminal" || (claude() && !stream());

  // The folder's facts (repository, branch, worktrees), looked up as it is typed.
  const [facts, setFacts] = createSignal<ProjectInfo | null>(null);
  const [targets, setTargets] = createSignal<RunTarget[]>([]);
  const choices = () => targetChoices(targets());
  let lookTimer: ReturnType<typeof setTimeout> | undefined;
  createEffect(
    on([cwd, host], ([path, h]) => {
      clearTimeout(lookTimer);
      setFacts(null);
      setTargets([]);
      setTarget("");
      if (!path.trim()) return;
      lookTimer = setTimeout(() => {
        if (!h) void readFacts(path.trim()).then(setFacts);
        // An answer for a folder no longer typed is dropped.
        const still = () => cwd() === path && host() === h;
        void readTargets(path.trim(), h).then((t) => still() && setTargets(t));
      }, 250);
    }),
  );

  // Folders are listed here, one level at a time, with the git
  // repositories marked; on this computer the system's dialog is offered too.
  const pickFolder = async () => {
    setError("");
    const local = projects.list.find((p) => !p.host)?.root;
    await openBrowse(cwd().trim() || (host() ? "~" : local || "/"));
  };
  const systemDialog = async () => {
    setError("");
    const picked = await chooseFolder(cwd());
    if ("error" in picked) setError(picked.error);
    else if (picked.path) {
      setCwd(picked.path);
      setBrowse(null);
    }
  };

  const openBrowse = async (path: string) => {
    setBrowse(await listFolder(path, host()));
  };

  const join = (a: string, b: string) => (a.endsWith("/") ? `${a}${b}` : `${a}/${b}`);
  const parent = (p: string) => p.replace(/\/[^/]+\/?$/, "") || "/";

  const start = async () => {
    if (busy()) return;
    setError("");
    const folder = cwd().trim();
    if (!folder) {
      setError("Choose a folder for the session.");
      return;
    }
    setBusy(true);
    try {
      let runIn = folder;
      let worktree: string | undefined;
      if (where() === "new") {
        if (!branch().trim()) throw new Error("Name the new worktree's branch.");
        const made = await makeWorktree(folder, branch().trim(), host());
        runIn = made;
        worktree = made;
      } else if (where() !== "folder") {
        runIn = where();
        worktree = where();
      }
      const c = choice();
      const cmd = targetCommand(choices(), target());
      const request: StartRequest = {
        agent: c.id,
        driver: c.driver,
        stream: claude() && stream(),
        cwd: runIn,
        projectRoot: folder,
        ...(host() ? { host: host() } : {}),
        ...(shell() ? { shell: shell() } : {}),
        ...(role() ? { role: role() } : {}),
        ...(title().trim() ? { title: title().trim() } : {}),
        ...(worktree ? { worktree } : {}),
        ...(c.driver === "terminal" && c.binary ? { launch: c.binary } : {}),
        ...(cmd && terminal() ? { command: cmd } : {}),
      };
      if (claude()) {
        Object.assign(request, {
          ...(model() ? { model: model() } : {}),
          ...(effort() ? { effort: effort() } : {}),
          ...(permission() ? { permission: permission() } : {}),
          ...(mode() ? { corvexMode: mode() } : {}),
          ...(balance() ? { balance: true } : {}),
          ...(resumeId().trim() ? { resumeId: resumeId().trim() } : {}),
          ...(prompt().trim() ? { prompt: prompt().trim() } : {}),
        });
      }
      const started = await startSession(request);
      props.onClose();
      // A chat is written to: its composer takes the keys once it is shown
      // (a terminal takes them itself), not the control that opened the dialog.
      if (started.kind !== "terminal") focusWhenShown(`[data-session="${CSS.escape(started.id)}"] [data-testid=chat-input]`);
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      props.onClose();
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void start();
    }
  };

  return (
    <div class="modal-back" onKeyDown={onKey} onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <form
        class="modal new-session"
        role="dialog"
        aria-modal="true"
        aria-label="New session"
        ref={(el) => holdFocus(el, () => el.querySelector<HTMLElement>("select[aria-label=Agent]"))}
        onSubmit={(e) => {
          e.preventDefault();
          void start();
        }}
      >
        <h2>New session</h2>
        <div class="grid2">
          <label class="field">
            <span>Agent</span>
            <select value={agent()} onChange={(e) => setAgent(e.currentTarget.value)} aria-label="Agent">
              <For each={agents() ?? [SHELL_CHOICE]}>
                {(a) => (
                  <option value={a.id} data-installed={marked(a) || undefined} label={marked(a) && a.id !== "shell" ? `${a.name} (${marked(a)})` : a.name}>
                    {a.name}
                  </option>
                )}
              </For>
            </select>
          </label>
          <label class="field">
            <span>Runs on</span>
            <select value={host()} onChange={(e) => setHost(e.currentTarget.value)} aria-label="Runs on">
              <option value="">This computer</option>
              <For each={hosts() ?? []}>{(h) => <option value={h}>{h}</option>}</For>
            </select>
          </label>
        </div>
        <Show when={!host() && installed(choice().id) === false}>
          <p class="warn-line" data-testid="agent-missing">
            {choice().name} is not installed on this computer: its session will not start until it is.
          </p>
        </Show>
        <Show when={choice().warning}>
          <p class="warn-line">{choice().warning}</p>
        </Show>
        <Show when={agentsError()}>
          <p class="error">{agentsError()}</p>
        </Show>
        {/* The label names the input only: wrapped round the Browse button too, it became part of that button's name. */}
        <div class="field">
          <label for="new-session-folder">Folder{host() ? ` on ${host()}` : ""}</label>
          <div class="row-input">
            <input
              id="new-session-folder"
              aria-label="Folder"
              value={cwd()}
              onInput={(e) => setCwd(e.currentTarget.value)}
              placeholder={host() ? "/home/me/project" : "/path/to/project"}
              spellcheck={false}
            />
            <button type="button" onClick={() => void pickFolder()} aria-label={host() ? `Browse the folders on ${host()}` : "Browse the folders"}>
              Browse…
            </button>
          </div>
        </div>
        <Show when={browse()}>
          {(b) => (
            <div class="browse" aria-label="Folders">
              <div class="browse-head">
                <button type="button" class="ghost" onClick={() => void openBrowse(parent(b().path))} aria-label="Up">
                  ↑
                </button>
                <code class="grow">{b().path}</code>
                <Show when={b().git}>
                  <span class="badge" data-testid="browse-git">git repository</span>
                </Show>
                <button type="button" onClick={() => { setCwd(b().path); setBrowse(null); }}>
                  Use this folder
                </button>
                <Show when={!host()}>
                  <button type="button" class="ghost" onClick={() => void systemDialog()} title="Choose with the system's folder dialog">
                    Other…
                  </button>
                </Show>
              </div>
              <Show when={b().error}>
                <p class="error">{b().error}</p>
              </Show>
              <ul>
                <Show when={!b().error && b().dirs.length === 0}>
                  <li class="quiet">No folders inside.</li>
                </Show>
                <For each={b().dirs}>
                  {(d) => (
                    <li>
                      <button type="button" class="ghost" data-dir={d.name} data-git={d.git || undefined} onClick={() => void openBrowse(join(b().path, d.name))}>
                        {d.name}
                        <Show when={d.git}>
                          <span class="badge" title="A git repository" style={{ "margin-left": "6px" }}>git</span>
                        </Show>
                      </button>
                    </li>
                  )}
                </For>
              </ul>
            </div>
          )}
        </Show>
        <Show when={facts()}>
          {(f) => (
            <p class="quiet folder-facts" data-testid="folder-facts">
              {!f().exists ? "This folder does not exist yet: the session starts in your home folder." : f().repo ? `Git repository${f().branch ? ` on ${f().branch}` : ""}${f().worktrees ? `, ${f().worktrees} linked worktree${f().worktrees === 1 ? "" : "s"}` : ""}` : f().git_missing ? "Git isn't installed on this computer (or isn't on its search path), so whether this folder is a git repository is not known, and its worktrees cannot be used." : "Not a git repository."}
            </p>
          )}
        </Show>
        <Show when={facts()?.repo || host()}>
          <div class="grid2">
            <label class="field">
              <span>Work in</span>
              <select value={where()} onChange={(e) => setWhere(e.currentTarget.value)} aria-label="Work in">
                <option value="folder">The folder itself</option>
                <For each={facts()?.worktree_paths ?? []}>{(p) => <option value={p}>Worktree {baseName(p)}</option>}</For>
                <option value="new">A new worktree…</option>
              </select>
            </label>
            <Show when={where() === "new"}>
              <label class="field">
                <span>Branch</span>
                <input value={branch()} onInput={(e) => setBranch(e.currentTarget.value)} placeholder="feature/name" aria-label="Branch" />
              </label>
            </Show>
          </div>
        </Show>
        <div class="grid2">
          <Show when={terminal()} fallback={<span />}>
          <label class="field">
            <span>Shell</span>
            <select value={shell()} onChange={(e) => setShell(e.currentTarget.value)} aria-label="Shell">
              <option value="">{platform()?.shell?.name ? `Login shell (${platform()!.shell.name})` : "Login shell"}</option>
              <For each={(platform()?.shells ?? []).filter((s) => s.id !== platform()?.shell?.id)}>{(s) => <option value={s.id}>{s.name}</option>}</For>
            </select>
          </label>
          </Show>
          <label class="field">
            <span>Role</span>
            <select value={role()} onChange={(e) => setRole(e.currentTarget.value)} aria-label="Role">
              <option value="">No role</option>
              <For each={roles() ?? []}>{(r) => <option value={r.id}>{r.name ?? r.id}</option>}</For>
            </select>
          </label>
        </div>
        <Show when={terminal() && targets().length > 0}>
          <label class="field">
            <span>Run once it starts</span>
            <select value={target()} onChange={(e) => setTarget(e.currentTarget.value)} aria-label="Run target">
              <option value="">Nothing</option>
              <For each={choices()}>
                {(c) => (
                  <option value={c.key} title={c.command}>
                    {c.label}
                  </option>
                )}
              </For>
            </select>
          </label>
        </Show>
        <Show when={claude()}>
          <fieldset class="claude-opts">
            <legend>Claude Code</legend>
            <div class="grid2">
              <label class="field">
                <span>Shown as</span>
                <select value={stream() ? "chat" : "terminal"} onChange={(e) => setStream(e.currentTarget.value === "chat")} aria-label="Shown as">
                  <option value="terminal">Terminal</option>
                  <option value="chat">Chat (headless)</option>
                </select>
              </label>
              <label class="field">
                <span>Model</span>
                <input value={model()} onInput={(e) => setModel(e.currentTarget.value)} list="cv-models" placeholder="default" aria-label="Model" />
                <datalist id="cv-models">
                  <For each={models() ?? []}>{(m) => <option value={m} />}</For>
                </datalist>
              </label>
              <label class="field">
                <span>Effort</span>
                <select value={effort()} onChange={(e) => setEffort(e.currentTarget.value)} aria-label="Effort">
                  <option value="">Default</option>
                  <option value="low">Low</option>
                  <option value="medium">Medium</option>
                  <option value="high">High</option>
                </select>
              </label>
              <label class="field">
                <span>Permissions</span>
                <select value={permission()} onChange={(e) => setPermission(e.currentTarget.value)} aria-label="Permission mode">
                  <option value="">Default (ask)</option>
                  <option value="acceptEdits">Accept edits</option>
                  <option value="plan">Plan first</option>
                  <option value="auto">Auto</option>
                </select>
              </label>
              <label class="field">
                <span>Corvex mode</span>
                <select value={mode()} onChange={(e) => setMode(e.currentTarget.value)} aria-label="Corvex mode">
                  <option value="">Not set</option>
                  <option value="hybrid">Hybrid</option>
                  <option value="replace" disabled={!replaceOffered()}>
                    Replace
                  </option>
                </select>
                <Show when={!replaceOffered() && offer()?.why}>
                  <span class="quiet" data-testid="replace-why">
                    {offer()!.why}
                  </span>
                </Show>
              </label>
              <label class="field">
                <span>Resume a Claude session</span>
                <input value={resumeId()} onInput={(e) => setResumeId(e.currentTarget.value)} placeholder="session id (optional)" aria-label="Resume id" spellcheck={false} />
              </label>
            </div>
            <RecentConversations
              typed={resumeId()}
              onPick={(c) => {
                setResumeId(c.session_id);
                if (!host()) setCwd(c.cwd);
                setStream(true);
                if (!title().trim()) setTitle(c.title);
              }}
            />
            <label class="check">
              <input type="checkbox" checked={balance()} onChange={(e) => setBalance(e.currentTarget.checked)} /> Pay from the Corvex balance
            </label>
            <label class="field">
              <span>First prompt</span>
              <textarea rows={2} value={prompt()} onInput={(e) => setPrompt(e.currentTarget.value)} aria-label="First prompt" />
            </label>
          </fieldset>
        </Show>
        <label class="field">
          <span>Name</span>
          <input value={title()} onInput={(e) => setTitle(e.currentTarget.value)} placeholder={`${choice().name} · ${baseName(cwd()) || "folder"}`} aria-label="Name" />
        </label>
        <Show when={error()}>
          <ErrorLine sentence={error()} testid="start-error" />
        </Show>
        <footer class="modal-actions">
          <span class="quiet grow">Ctrl+Enter starts</span>
          <button type="button" onClick={() => props.onClose()}>
            Cancel
          </button>
          <button type="submit" class="primary" disabled={busy()}>
            {busy() ? "Starting…" : "Start"}
          </button>
        </footer>
      </form>
    </div>
  );
}
