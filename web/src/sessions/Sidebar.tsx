// The sidebar: projects, their folders and worktrees, and every session
// with its agent, place, state and needs-you mark. Virtualised: hundreds
// of sessions cost what fits on screen. j/k move, Enter opens, F2 renames.
import { For, Show, createMemo, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { needsOf } from "../state/needs";
import { projectActions, sessionMarks } from "../state/rowActions";
import { Icon, isIconName } from "../ui/Icon";
import { type Session, sessions } from "../state/sessions";
import { toast } from "../state/toasts";
import { shownTabs } from "../state/workbench";
import { confirm } from "../ui/dialog";
import { VirtualList } from "../ui/VirtualList";
import { closeSession, openSession, projects, removeProject, renameSession, restartSession, toggleProject, addProject } from "./lifecycle";
import { type Row, sidebarRows } from "./model";
import { openNewSession } from "./NewSession";
import { holderOf, pickProjectFolder } from "./reads";

export const ROW_HEIGHT = 26;

const [renaming, setRenaming] = createSignal<string | null>(null);
export const startRename = (id: string) => setRenaming(id);

export function sidebarModel() {
  return sidebarRows(projects.list, sessions.list);
}

export async function askClose(s: Session): Promise<void> {
  const running = s.state !== "ended" && !s.detached;
  if (running) {
    const ok = await confirm({
      title: `Close ${s.title}?`,
      body: s.host
        ? [`It runs on ${s.host}. Closing ends it there too.`, "To keep it running, detach it instead."]
        : ["Its process is ended."],
      confirmLabel: s.host ? "End on host" : "Close",
      danger: true,
    });
    if (!ok) return;
  }
  try {
    await closeSession(s.id);
  } catch (error) {
    toast.error(error);
  }
}

// The project of the row chosen in the sidebar (a project or one of its
// folders): a new session opened from there starts in it.
const [chosen, setChosen] = createSignal<{ cwd: string; host?: string } | null>(null);
export function chosenProject(): { cwd?: string; host?: string } {
  const c = chosen();
  // A project removed since is no place to start in.
  return c && projects.list.some((p) => p.root === c.cwd && (p.host ?? "") === (c.host ?? "")) ? c : {};
}

export function Sidebar() {
  const rows = createMemo(sidebarModel);
  const [selected, pick] = createSignal(-1);
  const setSelected = (index: number) => {
    pick(index);
    const r = rows()[index];
    const p = r?.type === "project" || r?.type === "place" ? r.project : undefined;
    setChosen(p?.root ? { cwd: p.root, ...(p.host ? { host: p.host } : {}) } : null);
  };
  const shownIds = createMemo(() => new Set(shownTabs().flatMap((t) => (t.sessionId ? [t.sessionId] : []))));

  const open = (index: number) => {
    const r = rows()[index];
    if (!r) return;
    if (r.type === "session") openSession(r.session.id);
    else if (r.type === "project" && r.project.root) toggleProject(r.project);
  };

  const addFolder = async () => {
    try {
      const path = await pickProjectFolder();
      if (path) addProject(path);
    } catch (error) {
      toast.error(error);
    }
  };

  return (
    <div class="sessions-side" data-testid="sidebar">
      <div class="side-head">
        <span class="side-title">Sessions</span>
        <span class="grow" />
        <button class="ghost small" onClick={() => void addFolder()} title="Add a project folder">
          + Project
        </button>
        <button class="small primary" onClick={() => openNewSession(chosenProject())} title="New session (Ctrl+T)" data-testid="new-session">
          New
        </button>
      </div>
      <Show
        when={rows().length > 0}
        fallback={
          <div class="side-empty quiet">
            <p>No sessions yet.</p>
            <p>
              Press <kbd>Ctrl+T</kbd> to start one.
            </p>
          </div>
        }
      >
        <VirtualList
          items={rows()}
          rowHeight={ROW_HEIGHT}
          selected={selected()}
          onSelect={setSelected}
          onOpen={open}
          label="Sessions"
          class="side-list"
          slot={(row, index) => <SlotRow row={row} shown={shownIds()} onPick={() => { setSelected(index()); open(index()); }} />}
        />
      </Show>
    </div>
  );
}

type SessionItem = Extract<Row, { type: "session" }>;

// A reused row of the list: a session row follows the sessions its place is
// given; project and folder rows, few, are made again for each.
function SlotRow(props: { row: () => Row; shown: ReadonlySet<string>; onPick: () => void }) {
  // The last session held: its row's reads may run once more as the place
  // turns to a project or a folder.
  const held = createMemo<SessionItem | undefined>((prev) => {
    const r = props.row();
    return r.type === "session" ? r : prev;
  });
  return (
    <Show
      when={props.row().type === "session"}
      fallback={<Show when={props.row()} keyed>{(r) => <RowView row={r} shown={props.shown} onPick={props.onPick} />}</Show>}
    >
      <SessionRow session={held()!.session} depth={held()!.depth} shown={props.shown.has(held()!.session.id)} onPick={props.onPick} />
    </Show>
  );
}

function RowView(props: { row: Row; shown: ReadonlySet<string>; onPick: () => void }) {
  const r = props.row;
  if (r.type === "project") {
    return (
      <div class="side-row project" title={r.project.root} onClick={props.onPick}>
        <span class="chev">{r.project.collapsed ? "▸" : "▾"}</span>
        <span class="name">{r.project.name}</span>
        <Show when={r.project.host}>
          <span class="badge">{r.project.host}</span>
        </Show>
        <span class="grow" />
        <span class="quiet count">{r.count}</span>
        <Show when={r.project.root}>
          <For each={projectActions(r.project)}>
            {(a) => (
              <button
                class="icon row-act"
                aria-label={`${a.title}: ${r.project.name}`}
                title={a.title}
                onClick={(e) => {
                  e.stopPropagation();
                  const b = e.currentTarget;
                  b.removeAttribute("data-error");
                  a.run(r.project).catch((error: unknown) => {
                    b.setAttribute("data-error", sentenceOf(error));
                    toast.error(error);
                  });
                }}
              >
                {isIconName(a.icon) ? <Icon name={a.icon} /> : a.icon}
              </button>
            )}
          </For>
          <button
            class="icon row-act"
            aria-label={`New session in ${r.project.name}`}
            title="New session here"
            onClick={(e) => {
              e.stopPropagation();
              openNewSession({ cwd: r.project.root, ...(r.project.host ? { host: r.project.host } : {}) });
            }}
          >
            +
          </button>
          <Show when={r.count === 0}>
            <button
              class="icon row-act"
              aria-label={`Remove ${r.project.name}`}
              title="Remove from the sidebar"
              onClick={(e) => {
                e.stopPropagation();
                removeProject(r.project);
              }}
            >
              ×
            </button>
          </Show>
        </Show>
      </div>
    );
  }
  if (r.type === "place") {
    const holder = r.worktree ? holderOf(r.path, r.project.host) : () => null;
    return (
      <div class="side-row place" title={r.path}>
        <span class="place-icon" aria-hidden="true">{r.worktree ? "↳" : "•"}</span>
        <span class="quiet">{r.label}</span>
        <Show when={holder()}>
          {(h) => (
            <span class={`holder ${h().state}`} title={`Held by ${h().name || h().session} (${h().state})`}>
              {h().here ? "held here" : `held by ${h().name || h().session}`}
            </span>
          )}
        </Show>
      </div>
    );
  }
  return <SessionRow session={r.session} depth={r.depth} shown={props.shown.has(r.session.id)} onPick={props.onPick} />;
}

// Sessions whose restart, detach or rename is under way: kept by session, as
// a row may be given another session while one waits.
const busy = new Set<string>();

function SessionRow(props: { session: Session; depth: number; shown: boolean; onPick: () => void }) {
  const s = () => props.session;
  const needs = () => needsOf(s().id).length;

  const agentName = () => String(s().termAgent ?? s().agent);
  const run = async (what: () => Promise<void>) => {
    const id = s().id;
    if (busy.has(id)) return;
    busy.add(id);
    try {
      await what();
    } catch (error) {
      toast.error(sentenceOf(error));
    } finally {
      busy.delete(id);
    }
  };
  return (
    <div
      class={`side-row session${props.shown ? " shown" : ""}${needs() ? " needy" : ""}`}
      style={{ "padding-left": `${8 + props.depth * 12}px` }}
      onClick={props.onPick}
      onDblClick={() => setRenaming(s().id)}
      data-testid={`session-row-${s().id}`}
      title={`${s().title}\n${s().host ? `${s().host}: ` : ""}${s().cwd}`}
    >
      <span class={`dot ${s().detached ? "detached" : s().state}`} aria-label={s().state} />
      <Show
        when={renaming() === s().id}
        fallback={<span class="name">{s().title}</span>}
      >
        <input
          class="rename"
          value={s().title}
          aria-label="Session name"
          ref={(el) => queueMicrotask(() => { el.focus(); el.select(); })}
          onClick={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") {
              const name = e.currentTarget.value;
              setRenaming(null);
              void run(() => renameSession(s().id, name));
            } else if (e.key === "Escape") setRenaming(null);
          }}
          onBlur={() => setRenaming(null)}
        />
      </Show>
      <Show when={needs()}>
        <span class="needs-mark" title="Needs you">needs you</span>
      </Show>
      <Show when={s().startedBy === "orchestrator"}>
        <span class="orch-mark" title={`Started by the Orchestrator${typeof s().folder === "string" ? ` · in its folder ${s().folder}` : ""}`} data-testid="orch-mark">Orchestrator</span>
      </Show>
      <For each={sessionMarks(s().id)}>
        {(m) => (
          <button class="orch-mark row-mark" title={m.says} aria-label={m.says} data-testid={`row-mark-${m.mark.id}`} onClick={(e) => { e.stopPropagation(); m.mark.run(s().id); }}>
            {m.mark.label}
          </button>
        )}
      </For>
      <Show when={s().quiet && !needs()}>
        <span class="quiet-mark" title="Nothing has run in it for a while">quiet</span>
      </Show>
      <span class="grow" />
      <span class="quiet meta">
        {agentName()}
        {" · "}
        {s().host ?? "local"}
      </span>
      <span class="row-acts">
        <Show when={s().state === "ended" || s().detached}>
          <button class="icon row-act" aria-label={`Restart ${s().title}`} title={s().detached ? "Attach again" : "Restart"} onClick={(e) => { e.stopPropagation(); void run(() => restartSession(s().id)); }}>
            ↻
          </button>
        </Show>
        <Show when={s().host && s().state !== "ended" && !s().detached}>
          <button class="icon row-act" aria-label={`Detach ${s().title}`} title="Detach (keeps running on the host)" onClick={(e) => { e.stopPropagation(); void run(() => closeSession(s().id, "detach")); }}>
            ⏏
          </button>
        </Show>
        <button class="icon row-act" aria-label={`Close ${s().title}`} title="Close" onClick={(e) => { e.stopPropagation(); void askClose(s()); }}>
          ×
        </button>
      </span>
    </div>
  );
}
