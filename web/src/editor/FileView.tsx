// One file in the editor: its text, save (Ctrl+S), and a conflict shown as
// the file on disk against the editor's text with the person's choice. A file
// the editor cannot show gets a panel that says why, and no save.
import { Show, createEffect, createSignal, onCleanup, onMount } from "solid-js";
import { sentenceOf } from "../bridge";
import type { TabProps } from "../state/workbench";
import { Diff } from "../ui/diff/Diff";
import type { Mounted } from "./cm";
import { attachText, choose, closeFile, edited, files, keepMine, openFile, openWithDesktop, reload, save, statOf } from "./store";
import { indentOf } from "./model";
import { openFileTab } from "./Files";
import { admissionText, lsp, placeKey } from "./diagnostics";
import { restartServers } from "./servers";
import "./editor.css";
import { CompanionNote } from "../ui/CompanionNote";
import { ErrorLine } from "../ui/ErrorLine";

export function FileView(props: TabProps<"file">) {
  const cwd = () => props.tab.data?.cwd ?? "";
  const path = () => props.tab.data?.path ?? "";
  const host = () => props.tab.data?.host || undefined;
  const [key, setKey] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const [mine, setMine] = createSignal("");
  let host_el!: HTMLDivElement;
  let mounted: Mounted | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const f = () => (key() ? files[key()!] : undefined);

  onMount(async () => {
    try {
      setKey((await openFile(cwd(), path(), host())).key);
    } catch (e) {
      setError(sentenceOf(e));
    }
  });
  // The editor comes with the first text: a file shown as a panel has none
  // (and may get one when it is read again).
  let mounting = false;
  createEffect(() => {
    const open = f();
    if (!open || open.withheld || mounting) return;
    mounting = true;
    void mountText(open.key).catch((e: unknown) => setError(sentenceOf(e)));
  });
  const mountText = async (k: string) => {
    const [cm, ls] = await Promise.all([import("./cm"), import("./lsp")]);
    const open = files[k];
    if (!open || disposed) return;
    const server = ls.languageServer({ cwd: cwd(), ...(host() ? { host: host()! } : {}) }, open.path, (p, line) => openFileTab(cwd(), p, host(), line), await cm.languageId(open.path));
    mounted = await cm.mountEditor(host_el, open.path, open.saved, {
      readonly: open.readonly,
      indent: indentOf(open.saved, open.path),
      extra: [server],
      onChange: () => {
        clearTimeout(timer);
        timer = setTimeout(() => edited(open.key), 150);
      },
      onSave: () => void doSave(),
    });
    const m = mounted;
    if (disposed) return m.destroy();
    onCleanupText = attachText(open.key, m.held, (t) => m.setText(t));
    setReady(true);
  };
  let disposed = false;
  let onCleanupText: (() => void) | undefined;
  const [opening, setOpening] = createSignal("");
  const openOutside = (reveal: boolean) => {
    const file = f();
    if (!file) return;
    setOpening("");
    openWithDesktop(file, reveal).catch((e: unknown) => setOpening(sentenceOf(e)));
  };
  // Opening at a line (from a search hit or a definition) moves the caret there.
  const [ready, setReady] = createSignal(false);
  createEffect(() => {
    const line = props.tab.data?.line ?? 0;
    if (!ready() || !mounted || !line) return;
    mounted.goToLine(line);
  });
  onCleanup(() => {
    disposed = true;
    clearTimeout(timer);
    onCleanupText?.();
    mounted?.destroy();
    if (key()) closeFile(key()!);
  });
  const [restarting, setRestarting] = createSignal(false);
  const [restartError, setRestartError] = createSignal<unknown>();
  const restart = async () => {
    setRestarting(true);
    setRestartError(undefined);
    try {
      await restartServers({ cwd: cwd(), host: host() });
    } catch (error) {
      setRestartError(error);
    } finally {
      setRestarting(false);
    }
  };
  const doSave = async () => {
    if (!key()) return;
    const after = await save(key()!);
    if (after?.state === "conflict") setMine(mounted?.text() ?? "");
  };
  const pick = (choice: "mine" | "theirs") => {
    const text = choose(key()!, choice);
    if (choice === "theirs" && text !== undefined) mounted?.setText(text);
    if (choice === "mine") void doSave();
  };
  return (
    <div class="editor" data-testid="editor" data-tab={props.tab.key}>
      <header class="file-head">
        <strong class="path">{path()}</strong>
        <Show when={host()}>
          <span class="quiet">on {host()}</span>
        </Show>
        <Show when={f()?.readonly && !f()?.withheld}>
          <span class="badge">read-only</span>
        </Show>
        <span class="quiet" data-testid="editor-state">
          {f()?.withheld ? "not shown" : f()?.state === "dirty" ? "unsaved" : f()?.state === "saving" ? "saving…" : f()?.state === "conflict" ? "changed on disk" : f()?.state === "unconfirmed" ? "not confirmed" : f() ? "saved" : ""}
        </span>
        <span class="grow" />
        {/* Refused or turned off is worth a look; no server for the language is plain news. */}
        <span class={["refused", "off"].includes(lsp.admission[placeKey(cwd(), path(), host())]?.state ?? "") ? "warn small" : "quiet small"} data-testid="lsp-state">
          {admissionText(lsp.admission[placeKey(cwd(), path(), host())])}
        </span>
        <Show when={["ready", "refused"].includes(lsp.admission[placeKey(cwd(), path(), host())]?.state ?? "")}>
          <button class="ghost small" onClick={() => void restart()} disabled={restarting()} data-testid="lsp-restart">
            Restart language servers
          </button>
        </Show>
        <Show when={!f()?.withheld}>
          <button class={f()?.state === "dirty" ? "primary" : ""} onClick={() => void doSave()} disabled={!f() || f()!.readonly || !f()!.base || f()!.state === "saving" || f()!.state === "conflict"} title="Ctrl+S">
            Save
          </button>
        </Show>
      </header>
      <Show when={restartError()}>
        <ErrorLine error={restartError()} class="pad" testid="lsp-restart-error" />
      </Show>
      <Show when={f()?.readonly && !f()?.withheld && f()?.readonlyWhy}>
        <p class="quiet pad small" data-testid="readonly-why">{f()!.readonlyWhy}</p>
      </Show>
      <Show when={f()?.stale}>
        <div class="stale warn pad row" role="status" data-testid="stale">
          <span class="grow">
            {f()!.stale === "gone" ? "This file is no longer on disk. Keep your edits to save it again, or close the tab." : "This file changed on disk since it was opened here."}
          </span>
          <Show when={f()!.stale === "changed"}>
            <button class="primary" onClick={() => void reload(key()!)}>
              Reload
            </button>
          </Show>
          <button onClick={() => keepMine(key()!, statOf(key()!) ?? { exists: f()!.stale !== "gone" })}>Keep my edits</button>
        </div>
      </Show>
      <Show when={f()?.withheld}>
        {(w) => (
          <section class="file-withheld pad" data-testid="file-withheld" data-kind={w().kind}>
            <p>{w().sentence}</p>
            <Show when={w().note}>
              <p class="quiet" data-testid="withheld-note">{w().note}</p>
            </Show>
            <div class="row">
              <button onClick={() => openOutside(false)}>Open with the system's program</button>
              <button onClick={() => openOutside(true)}>Show in the file manager</button>
            </div>
            <Show when={opening()}>
              <ErrorLine sentence={opening()} />
            </Show>
          </section>
        )}
      </Show>
      <CompanionNote sentence="Saving needs Corvex, which is not installed on this computer; reading the file still works." />
      <Show when={error()}>
        <ErrorLine error={error()} class="pad" />
      </Show>
      <Show when={f()?.note && f()?.state !== "conflict"}>
        <p class="warn pad">{f()!.note}</p>
      </Show>
      <Show when={f()?.state === "conflict" && f()?.theirs}>
        <section class="conflict" data-testid="conflict">
          <p class="warn pad">{f()!.note} Left: the file on disk now. Right: your text.</p>
          <div class="conflict-diff">
            <Diff path={path()} before={f()!.theirs!.text} after={mine()} mode="split" />
          </div>
          <div class="row pad">
            <button class="primary" onClick={() => pick("mine")}>
              Keep mine and save
            </button>
            <button onClick={() => pick("theirs")}>Take the file on disk</button>
          </div>
        </section>
      </Show>
      <div class="editor-host" ref={host_el} hidden={f()?.state === "conflict" || !!f()?.withheld} />
    </div>
  );
}
