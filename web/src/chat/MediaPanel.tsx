// The files a conversation touched: images, drawings and PDF pages shown
// through the media scheme, other files as the head of their text, each
// openable outside. A file the companion withholds is shown as withheld.
import { For, Match, Show, Switch, createResource, createSignal, onCleanup } from "solid-js";
import { sentenceOf } from "../bridge";
import type { ItemContext } from "./itemContext";
import { type MediaExcerpt, type MediaInfo, type MediaRef, type MediaWhere, begin, cancelMedia, drop, excerptNotice, infoNotice, mediaUrl, nameOf, openMedia, previewKind, readMediaExcerpt, readMediaInfo, refusalText, sizeText } from "./media";
import { ErrorLine } from "../ui/ErrorLine";
import { counted } from "../ui/count";

const VIA: Record<string, string> = { read: "read", written: "written", result: "named in a result", attached: "attached" };

export function MediaPanel(props: { ctx: ItemContext; session: () => string | undefined; refs: () => MediaRef[] }) {
  const [open, setOpen] = createSignal<string | null>(null);
  // Newest mention first: the file the agent touched last is on top.
  const refs = () => [...props.refs()].reverse();
  return (
    <Show when={refs().length} fallback={<p class="quiet">No pictures or files shown in this conversation yet.</p>}>
      <ul class="side-list media-list" data-testid="media">
        <For each={refs()}>
          {(r) => (
            <li class="media-item" data-path={r.path}>
              <div class="media-row">
                <button class="link side-path" title={r.path} aria-expanded={open() === r.path} onClick={() => setOpen(open() === r.path ? null : r.path)}>
                  {nameOf(r.path)}
                </button>
                <span class="quiet">{VIA[r.via] ?? r.via}</span>
              </div>
              <Show when={open() === r.path}>
                <Preview file={r} ctx={props.ctx} session={props.session()} onClose={() => setOpen(null)} />
              </Show>
            </li>
          )}
        </For>
      </ul>
    </Show>
  );
}

function Preview(props: { file: MediaRef; ctx: ItemContext; session: string | undefined; onClose: () => void }) {
  const args = (): MediaWhere => {
    const host = props.ctx.host();
    return { cwd: props.ctx.cwd(), path: props.file.path, ...(props.session ? { session: props.session } : {}), ...(host ? { host } : {}) };
  };
  const kind = previewKind(props.file.path);
  const [info] = createResource(() => (kind ? readMediaInfo(args()) : Promise.resolve(null)));
  const [excerpt] = createResource(() => (kind ? Promise.resolve(null) : readMediaExcerpt(args())));
  const [error, setError] = createSignal("");
  const open = (reveal: boolean) => {
    setError("");
    openMedia(args(), reveal).catch((e: unknown) => setError(sentenceOf(e)));
  };
  return (
    <div class="media-preview" data-testid="media-preview">
      <Switch>
        <Match when={info.error || excerpt.error}>
          <p class="error">{sentenceOf(info.error ?? excerpt.error)}</p>
        </Match>
        <Match when={info.loading || excerpt.loading}>
          <p class="quiet">Looking at the file…</p>
        </Match>
        <Match when={info()}>{(i) => <Picture info={i()} />}</Match>
        <Match when={excerpt()}>{(x) => <Excerpt excerpt={x()} />}</Match>
      </Switch>
      <div class="media-actions">
        <button class="link" onClick={() => open(false)}>
          Open
        </button>
        <button class="link" onClick={() => open(true)}>
          Show in folder
        </button>
        <span class="grow" />
        <button class="link" onClick={props.onClose}>
          Close
        </button>
      </div>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
    </div>
  );
}

function Picture(props: { info: MediaInfo }) {
  const notice = infoNotice(props.info);
  const [state, setState] = createSignal<"loading" | "shown" | "failed">("loading");
  const [refusal, setRefusal] = createSignal("");
  const token = props.info.token;
  const gen = notice ? 0 : begin(token);
  // A PDF shows its first page; an image a thumbnail where the native side
  // makes one (large files), else the file itself.
  const url = () => (props.info.kind === "pdf" ? mediaUrl(token, gen, { page: 0, width: 640 }) : mediaUrl(token, gen, { thumb: 640 }));
  // Closed before the picture came: the request is dropped on the native side.
  onCleanup(() => {
    if (!notice && state() === "loading") drop(token, cancelMedia);
  });
  // An image element only says that it failed; the answer itself says why.
  const failed = async () => {
    setState("failed");
    try {
      const r = await fetch(mediaUrl(token, begin(token), props.info.kind === "pdf" ? { page: 0, width: 640 } : {}));
      setRefusal(r.ok ? "The picture could not be shown." : (refusalText(r.status, await r.text()) ?? ""));
    } catch {
      setRefusal("The picture could not be loaded.");
    }
  };
  return (
    <div class="media-picture">
      <p class="quiet small">
        {props.info.kind === "pdf" ? `PDF${props.info.pages ? ` · ${counted(props.info.pages, "page")}` : ""}` : props.info.kind === "svg" ? "Drawing" : "Image"} · {sizeText(props.info.size)}
      </p>
      <Show when={!notice} fallback={<p class="media-notice" data-testid="media-notice">{notice}</p>}>
        <Show when={state() !== "failed"} fallback={<p class="media-notice" data-testid="media-notice">{refusal() || "Loading…"}</p>}>
          <img src={url()} alt={props.info.name} classList={{ loading: state() === "loading" }} onLoad={() => setState("shown")} onError={() => void failed()} />
        </Show>
      </Show>
    </div>
  );
}

function Excerpt(props: { excerpt: MediaExcerpt }) {
  const notice = () => excerptNotice(props.excerpt);
  return (
    <div class="media-excerpt">
      <p class="quiet small">
        {props.excerpt.kind === "text" ? "Text" : "File"} · {sizeText(props.excerpt.size)}
      </p>
      <Show when={!notice()} fallback={<p class="media-notice" data-testid="media-notice">{notice()}</p>}>
        <pre>{props.excerpt.text}</pre>
        <Show when={props.excerpt.truncated}>
          <p class="quiet small">Only the beginning of the file is shown.</p>
        </Show>
      </Show>
    </div>
  );
}
