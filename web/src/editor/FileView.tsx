// One file in the editor: its text, save (Ctrl+S), and a conflict shown as
// the file on disk against the editor's text with the person's choice.
import { Show, createEffect, createSignal, onCleanup, onMount } from "solid-js";
import { sentenceOf } from "../bridge";
import type { TabProps } from "../state/workbench";
import { Diff } from "../ui/diff/Diff";
import type { Mounted } from "./cm";
import { attachText, choose, closeFile, edited, files, openFile, save } from "./store";
import { openFileTab } from "./Files";
import { admissionText, lsp, placeKey } from "./diagnostics";
import "./editor.css";
import { CompanionNote } from "../ui/CompanionNote";
import { ErrorLine } from "../ui/ErrorLine";

export function FileView(props: TabProps) {
  const cwd = () => String(props.tab.data?.cwd ?? "");
  const path = () => String(props.tab.data?.path ?? "");
  const host = () => (props.tab.data?.host as string | undefined) || undefined;
  const [key, setKey] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const [mine, setMine] = createSignal("");
  let host_el!: HTMLDivElement;
  let mounted: Mounted | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const f = () => (key() ? files[key()!] : undefined);

  onMount(async () => {
    try {
      const open = await openFile(cwd(), path(), host());
      setKey(open.key);
      const [cm, ls] = await Promise.all([import("./cm"), import("./lsp")]);
      const server = ls.languageServer({ cwd: cwd(), ...(host() ? { host: host()! } : {}) }, open.path, (p, line) => openFileTab(cwd(), p, host(), line));
      mounted = await cm.mountEditor(host_el, open.path, open.saved, {
        readonly: open.readonly,
        extra: [server],
        onChange: () => {
          clearTimeout(timer);
          timer = setTimeout(() => edited(open.key), 150);
        },
        onSave: () => void doSave(),
      });
      const m = mounted;
      onCleanup(attachText(open.key, { get length() { return m.view.state.doc.length; }, text: () => m.text() }));
      setReady(true);
    } catch (e) {
      setError(sentenceOf(e));
    }
  });
  // Opening at a line (from a search hit or a definition) moves the caret there.
  const [ready, setReady] = createSignal(false);
  createEffect(() => {
    const line = Number(props.tab.data?.line ?? 0);
    if (!ready() || !mounted || !line) return;
    mounted.goToLine(line);
  });
  onCleanup(() => {
    clearTimeout(timer);
    mounted?.destroy();
    if (key()) closeFile(key()!);
  });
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
    <div class="editor" data-testid="editor">
      <header class="file-head">
        <strong class="path">{path()}</strong>
        <Show when={host()}>
          <span class="quiet">on {host()}</span>
        </Show>
        <Show when={f()?.readonly}>
          <span class="badge">read-only</span>
        </Show>
        <span class="quiet" data-testid="editor-state">
          {f()?.state === "dirty" ? "unsaved" : f()?.state === "saving" ? "saving…" : f()?.state === "conflict" ? "changed on disk" : f()?.state === "unconfirmed" ? "not confirmed" : f() ? "saved" : ""}
        </span>
        <span class="grow" />
        {/* Refused or turned off is worth a look; no server for the language is plain news. */}
        <span class={["refused", "off"].includes(lsp.admission[placeKey(cwd(), path(), host())]?.state ?? "") ? "warn small" : "quiet small"} data-testid="lsp-state">
          {admissionText(lsp.admission[placeKey(cwd(), path(), host())])}
        </span>
        <button class={f()?.state === "dirty" ? "primary" : ""} onClick={() => void doSave()} disabled={!f() || f()!.readonly || f()!.state === "saving" || f()!.state === "conflict"} title="Ctrl+S">
          Save
        </button>
      </header>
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
      <div class="editor-host" ref={host_el} hidden={f()?.state === "conflict"} />
    </div>
  );
}
