// Files that go with a message to the agents: picked, typed or dropped,
// each checked by the app first; a refusal says why beside the field.
import { For, Show, createEffect, createSignal, on } from "solid-js";
import { sentenceOf } from "../bridge";
import { checkPaths, saveFiles, type AttachedFile } from "../state/attachments";
import { ErrorLine } from "../ui/ErrorLine";
import { chooseFiles } from "./files";

export function Files(props: { files: AttachedFile[]; setFiles: (f: AttachedFile[]) => void; label: string }) {
  const [errors, setErrors] = createSignal<string[]>([]);
  const [typed, setTyped] = createSignal("");
  // A message sent with its files takes their refusals with it.
  createEffect(on(() => props.files.length, (n, before) => before && !n && setErrors([]), { defer: true }));
  const add = (files: AttachedFile[], errs: string[]) => {
    const known = props.files;
    props.setFiles([...known, ...files.filter((f) => !known.some((k) => k.source === f.source))]);
    setErrors(errs);
  };
  const pick = async () => {
    try {
      const paths = await chooseFiles(props.label);
      const r = await checkPaths(paths, false);
      add(r.files, r.errors);
    } catch (e) {
      setErrors([sentenceOf(e)]);
    }
  };
  const addTyped = async () => {
    const paths = typed()
      .split("\n")
      .map((p) => p.trim())
      .filter(Boolean);
    if (!paths.length) return;
    const r = await checkPaths(paths, false);
    add(r.files, r.errors);
    if (r.files.length) setTyped("");
  };
  const drop = async (e: DragEvent) => {
    const list = e.dataTransfer?.files;
    if (!list?.length) return;
    e.preventDefault();
    const r = await saveFiles(Array.from(list));
    add(r.saved, r.errors);
  };
  return (
    <div class="msg-files" onDragOver={(e) => e.preventDefault()} onDrop={(e) => void drop(e)}>
      <div class="row">
        <button class="ghost" onClick={() => void pick()} title="Attach files to the message">
          Attach files…
        </button>
        <input
          class="grow"
          value={typed()}
          onInput={(e) => {
            setTyped(e.currentTarget.value);
            setErrors([]);
          }}
          onKeyDown={(e) => e.key === "Enter" && void addTyped()}
          placeholder="or type a path and press Enter"
          aria-label={`${props.label}: path`}
        />
      </div>
      <Show when={props.files.length}>
        <ul class="file-chips" aria-label={props.label}>
          <For each={props.files}>
            {(f) => (
              <li class="file-chip" title={f.path}>
                <Show when={f.preview}>{(src) => <img src={src()} alt="" />}</Show>
                <span class="ellipsis">{f.name}</span>
                <button class="icon" aria-label={`Remove ${f.name}`} onClick={() => props.setFiles(props.files.filter((x) => x !== f))}>
                  ×
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <For each={errors()}>
        {(e) => (
          <ErrorLine sentence={e} class="small" />
        )}
      </For>
    </div>
  );
}
