// The Help menu's pages: getting started, the keyboard shortcuts (changed
// here and kept in keys.json) and the help for agents.
import { For, Match, Show, Switch, createMemo, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { terminalChord } from "../state/chords";
import { actions, labelOf } from "../state/palette";
import type { TabProps } from "../state/workbench";
import { toast } from "../state/toasts";
import { bindings, chordOf, customKeys, saveKeys } from "./keys";
import { AgentsGuide } from "./AgentsGuide";
import { ErrorLine } from "../ui/ErrorLine";

export function HelpView(props: TabProps<"help">) {
  const page = () => props.tab.data?.page ?? "docs";
  return (
    <div class="help-page">
      <Switch>
        <Match when={page() === "keys"}>
          <KeysPage />
        </Match>
        <Match when={page() === "agents"}>
          <AgentsPage />
        </Match>
        <Match when={true}>
          <DocsPage />
        </Match>
      </Switch>
    </div>
  );
}

function DocsPage() {
  return (
    <article class="doc">
      <h1>Getting started</h1>
      <p>Corvex Code runs many coding agents side by side, each in its own session, and shows you which of them need you.</p>
      <h2>Start a session</h2>
      <p>
        Press <kbd>Ctrl+T</kbd> (or <b>New</b> in the sidebar). Pick the agent, the folder — on this computer or on one of your SSH
        hosts — and, if you like, a worktree so that agents do not step on each other. Claude Code can run in a terminal or as a
        chat.
      </p>
      <h2>Watch them</h2>
      <p>
        The sidebar lists every session under its project and folder, with its state. A session marked <span class="needs-mark">needs you</span>{" "}
        waits on an answer: a permission, a question. The mark stays until you answer; the <b>Needs you</b> button lists all of them.
      </p>
      <h2>Move around</h2>
      <p>
        <kbd>Ctrl+1</kbd>…<kbd>Ctrl+9</kbd> open the sessions in sidebar order, <kbd>Ctrl+W</kbd> closes the tab (the session keeps
        running), <kbd>Ctrl+0</kbd> goes to the list, where <kbd>j</kbd>/<kbd>k</kbd> move and <kbd>Enter</kbd> opens. Everything else
        is in the command palette, <kbd>Ctrl+K</kbd>.
      </p>
      <p>
        In a terminal, Ctrl with a letter or <kbd>\</kbd> belongs to the shell (<kbd>Ctrl+W</kbd> erases a word there): add Shift for
        the workspace's shortcut, as in other terminal programs — <kbd>Ctrl+Shift+W</kbd>, <kbd>Ctrl+Shift+K</kbd>.
      </p>
      <h2>After a restart</h2>
      <p>
        Your sessions come back in the sidebar. Terminals on this computer ended with the app: restart them with ↻ (Claude Code
        picks its conversation up again). Sessions on hosts keep running in tmux and are attached again by themselves.
      </p>
    </article>
  );
}

function KeysPage() {
  const [recording, setRecording] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const [saving, setSaving] = createSignal(false);
  const rows = createMemo(() => {
    const b = bindings();
    return actions()
      .slice()
      .sort((a, c) => `${a.group ?? ""}${a.title}`.localeCompare(`${c.group ?? ""}${c.title}`))
      .map((a) => {
        const chord = b.get(a.id) ?? "";
        const inTerminal = terminalChord(a.id, chord);
        return { id: a.id, title: labelOf(a), group: a.group ?? "", chord, inTerminal: inTerminal === chord ? "" : inTerminal, own: a.id in customKeys() };
      });
  });
  const set = async (id: string, chord: string) => {
    setError("");
    setSaving(true);
    try {
      await saveKeys({ ...customKeys(), [id]: chord });
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setSaving(false);
    }
  };
  const reset = async (id: string) => {
    const next = { ...customKeys() };
    delete next[id];
    setSaving(true);
    try {
      await saveKeys(next);
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <article class="doc">
      <h1>Keyboard shortcuts</h1>
      <p class="quiet">Click a shortcut and press the new keys; Backspace removes it. They are kept in keys.json.</p>
      <p class="quiet">
        While a terminal has the focus, the Ctrl chords a shell uses (Ctrl+W, Ctrl+U, Ctrl+R, Ctrl+\ and the like) go to the terminal,
        and the shortcuts there are their Ctrl+Shift forms, shown beside them. A shortcut you set here works in terminals too, as you set it.
      </p>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
      <table class="keys-table">
        <tbody>
          <For each={rows()}>
            {(r) => (
              <tr>
                <td class="quiet">{r.group}</td>
                <td>{r.title}</td>
                <td>
                  <button
                    class={recording() === r.id ? "chord recording" : "chord"}
                    disabled={saving()}
                    onClick={() => setRecording(r.id)}
                    onBlur={() => recording() === r.id && setRecording(null)}
                    onKeyDown={(e) => {
                      if (recording() !== r.id) return;
                      e.preventDefault();
                      e.stopPropagation();
                      if (e.key === "Escape") return setRecording(null);
                      const chord = e.key === "Backspace" ? "" : chordOf(e);
                      if (e.key !== "Backspace" && !chord) return;
                      setRecording(null);
                      void set(r.id, chord);
                    }}
                  >
                    {recording() === r.id ? "Press keys…" : r.chord ? <kbd>{r.chord}</kbd> : <span class="quiet">—</span>}
                  </button>
                </td>
                <td class="quiet in-terminal">
                  <Show when={r.inTerminal}>
                    in a terminal <kbd>{r.inTerminal}</kbd>
                  </Show>
                </td>
                <td>
                  <Show when={r.own}>
                    <button class="ghost small" onClick={() => void reset(r.id)}>
                      Default
                    </button>
                  </Show>
                </td>
              </tr>
            )}
          </For>
        </tbody>
      </table>
    </article>
  );
}

function AgentsPage() {
  return (
    <article class="doc">
      <h1>Help for agents</h1>
      <p>Agents running in your sessions can read how to use this workspace — its sessions, the bus, the needs-you inbox — from the guide below, or by running the command in their terminal.</p>
      <AgentsGuide />
    </article>
  );
}
