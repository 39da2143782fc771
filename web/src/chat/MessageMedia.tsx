// Images, drawings and PDFs a message brought in. The page never loads a
// file by its path: `media_info` checks that the file may be shown and gives
// a token, and the bytes come through "cloudmedia:" by that token. A file
// the companion withholds shows its sentence in its place.
import { For, Match, Show, Switch, createResource, createSignal, onCleanup } from "solid-js";
import { sentenceOf } from "../bridge";
import type { MediaInfo } from "../bridge/commands/code";
import type { ItemContext } from "./itemContext";
import { begin, cancelMedia, drop, mediaUrl, openMedia, previewKind, readMediaExcerpt, readMediaInfo } from "./media";

const VIA: Record<string, string> = { read: "read", written: "written", result: "named in a result", attached: "attached" };

export function MediaStrip(props: { files: { path: string; via: string }[]; mine?: boolean; ctx: ItemContext }) {
  return (
    <div class={props.mine ? "chat-media mine" : "chat-media"} data-testid="chat-media">
      <For each={props.files}>{(f) => <MediaTile path={f.path} via={f.via} ctx={props.ctx} />}</For>
    </div>
  );
}

function MediaTile(props: { path: string; via: string; ctx: ItemContext }) {
  const name = () => props.path.split("/").pop() || props.path;
  const where = () => {
    const host = props.ctx.host();
    const session = props.ctx.chat.agentSessionId;
    return { cwd: props.ctx.cwd(), path: props.path, ...(session ? { session } : {}), ...(host ? { host } : {}) };
  };
  // Files that are no image, drawing or PDF (a written text file, an
  // attachment) are named with a way to open them.
  const [info] = createResource(
    () => (previewKind(props.path) ? props.path : null),
    () => readMediaInfo(where()).then((i): MediaInfo | { error: string } => i, (e: unknown) => ({ error: sentenceOf(e) })),
  );
  // Each image request carries its token's generation; a row that goes
  // before its picture came drops what is still on its way.
  let gen = 0;
  const genOf = (token: string) => (gen ||= begin(token));
  const [loaded, setLoaded] = createSignal(false);
  onCleanup(() => {
    const i = info();
    if (!i || !("token" in i) || !i.token || loaded()) return;
    drop(i.token, cancelMedia);
  });
  const [error, setError] = createSignal("");
  // A file of another kind shows its first lines, asked for when wanted.
  const [excerpt, setExcerpt] = createSignal<string | null>(null);
  const toggleExcerpt = async () => {
    if (excerpt() !== null) return setExcerpt(null);
    try {
      const x = await readMediaExcerpt(where());
      setExcerpt(
        x.hidden
          ? `Withheld: ${x.hidden}`
          : x.missing
            ? "This file is no longer there."
            : x.too_large
              ? "This file is too large to show here."
              : x.binary || x.text === null
                ? "This file is not text."
                : `${x.text}${x.truncated ? "\n…" : ""}`,
      );
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  const open = (reveal: boolean) => {
    setError("");
    openMedia(where(), reveal).catch((e: unknown) => setError(sentenceOf(e)));
  };
  return (
    <figure class="media-tile" data-media-path={props.path} data-testid="media-tile">
      <Switch
        fallback={
          <div class="media-text">
            <div class="media-file">
              <span class="media-icon" aria-hidden="true">
                {(props.path.split(".").pop() ?? "").slice(0, 4).toUpperCase() || "FILE"}
              </span>
              <span class="side-path">{name()}</span>
              <span class="grow" />
              <button class="link" aria-expanded={excerpt() !== null} onClick={() => void toggleExcerpt()}>
                {excerpt() === null ? "Show its start" : "Hide"}
              </button>
            </div>
            <Show when={excerpt()}>{(x) => <pre class="media-tile-excerpt" data-testid="media-excerpt">{x()}</pre>}</Show>
          </div>
        }
      >
        <Match when={previewKind(props.path) && info.loading}>
          <div class="media-file quiet">Looking at {name()}…</div>
        </Match>
        <Match when={info() && "error" in info()! && (info() as { error: string })}>
          {(e) => <div class="media-file quiet">{e().error}</div>}
        </Match>
        <Match when={info() && (info() as MediaInfo).hidden}>
          {(why) => (
            <div class="media-file media-withheld" data-testid="media-withheld">
              <span class="media-icon" aria-hidden="true">
                Hidden
              </span>
              <span>
                <span class="side-path">{name()}</span> is withheld: {why()}
              </span>
            </div>
          )}
        </Match>
        <Match when={info() && (info() as MediaInfo).missing}>
          <div class="media-file quiet">{name()} is no longer there.</div>
        </Match>
        <Match when={info() && (info() as MediaInfo).too_large}>
          <div class="media-file quiet">{name()} is too large to preview.</div>
        </Match>
        <Match when={info() && !!(info() as MediaInfo).token && (info() as MediaInfo).kind !== "pdf" ? (info() as MediaInfo) : undefined}>
          {(i) => (
            <button class="media-image" title={`Open ${name()}`} onClick={() => open(false)}>
              <img src={mediaUrl(i().token, genOf(i().token), i().kind === "image" ? { thumb: 480 } : {})} alt={name()} data-testid="media-image" onLoad={() => setLoaded(true)} />
            </button>
          )}
        </Match>
        <Match when={info() && (info() as MediaInfo)}>
          {(i) => (
            <div class="media-file">
              <span class="media-icon" aria-hidden="true">
                PDF
              </span>
              <span class="side-path">{name()}</span>
              <span class="quiet">{i().pages ? `${i().pages} page${i().pages === 1 ? "" : "s"}` : i().note ?? ""}</span>
            </div>
          )}
        </Match>
      </Switch>
      <figcaption class="quiet">
        <span class="side-path" title={props.path}>
          {name()}
        </span>{" "}
        · {VIA[props.via] ?? props.via}{" "}
        <Show when={!(info() && (info() as MediaInfo).hidden)}>
          <button class="link" onClick={() => open(false)}>
            Open
          </button>{" "}
          <button class="link" onClick={() => open(true)}>
            Show in folder
          </button>
        </Show>
        <Show when={error()}>
          <span class="error" role="status">
            {" "}
            {error()}
          </span>
        </Show>
      </figcaption>
    </figure>
  );
}
