// An answer's pages and drawings, each shown on request in a sandboxed frame
// (no scripts, no same origin, no navigation of the app) and saved through
// the native side, which writes the file whole or not at all.
import { For, Show, createMemo, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { type AnswerPage, answerPages, frameDocument, saveAnswerPage, savePath } from "./answerPage";

export function AnswerPages(props: { text: string; folder: string }) {
  const pages = createMemo(() => answerPages(props.text));
  return <For each={pages()}>{(p) => <PageCard page={p} folder={props.folder} />}</For>;
}

export function PageFrame(props: { page: AnswerPage }) {
  // The frame's own document is inline (about:srcdoc), the one kind of
  // frame page the app's navigation guard lets through.
  return <iframe class="answer-frame" sandbox="" referrerPolicy="no-referrer" title={props.page.title} srcdoc={frameDocument(props.page)} data-testid="answer-frame" />;
}

function PageCard(props: { page: AnswerPage; folder: string }) {
  const [shown, setShown] = createSignal(false);
  const [saving, setSaving] = createSignal(false);
  const [path, setPath] = createSignal(savePath(props.folder, props.page));
  const [said, setSaid] = createSignal<{ ok: boolean; text: string } | null>(null);
  const save = async () => {
    setSaid(null);
    try {
      await saveAnswerPage(path().trim(), props.page.text);
      setSaid({ ok: true, text: `Saved to ${path().trim()}.` });
      setSaving(false);
    } catch (e) {
      setSaid({ ok: false, text: sentenceOf(e) });
    }
  };
  return (
    <div class="answer-page" data-testid="answer-page">
      <div class="answer-page-head">
        <span class="badge">{props.page.kind === "svg" ? "Drawing" : "Page"}</span>
        <span class="answer-page-title">{props.page.title}</span>
        <span class="grow" />
        <button class="link" onClick={() => setShown(!shown())}>
          {shown() ? "Hide" : "Show"}
        </button>
        <button class="link" onClick={() => setSaving(!saving())}>
          Save…
        </button>
      </div>
      <Show when={saving()}>
        <form
          class="answer-page-save"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input value={path()} onInput={(e) => setPath(e.currentTarget.value)} aria-label="Save as" spellcheck={false} />
          <button type="submit" class="primary" disabled={!path().trim()}>
            Save
          </button>
        </form>
      </Show>
      <Show when={said()}>
        {(s) => (
          <p class={s().ok ? "quiet small" : "error small"} role={s().ok ? "status" : "alert"}>
            {s().text}
          </p>
        )}
      </Show>
      <Show when={shown()}>
        <PageFrame page={props.page} />
      </Show>
    </div>
  );
}
