// A project's files: the tree (virtualised) and the search panel (text,
// symbol, meaning), each result opening the file at its line.
import { For, Show, createMemo, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { SearchAnswer } from "../bridge/commands/code";
import { type TabProps } from "../state/workbench";
import { openFileTab } from "../state/files";
import { VirtualList } from "../ui/VirtualList";
import { focusWhenShown } from "../ui/focus";
import { CompanionNote } from "../ui/CompanionNote";
import { ErrorLine } from "../ui/ErrorLine";
import { companionMissingIn } from "../ui/failures";
import { noteCompanion } from "../state/companion";
import { crumbs, dirRows, searchNotes, treeOf, treePaths, visibleRows } from "./model";
import { problemsOf } from "./diagnostics";
import { checkOpenFiles, readFolder, readTree, runSearch } from "./store";
import "./editor.css";

export { openFileTab };

// A file opened from the tree or the folder list: its tab hides this one, so
// the keys go to its text once the editor is drawn.
function openAndFocus(cwd: string, path: string, host?: string): void {
  const key = openFileTab(cwd, path, host);
  focusWhenShown(`.editor[data-tab="${CSS.escape(key)}"] .cm-content`);
}

export function Files(props: TabProps<"files">) {
  const cwd = () => props.tab.data?.cwd ?? "";
  const host = () => props.tab.data?.host || undefined;
  const [tree, { refetch }] = createResource(cwd, (c) => readTree(c, host()));
  const [open, setOpen] = createSignal<Set<string>>(new Set());
  const [selected, setSelected] = createSignal(-1);
  // A failed read shows its sentence instead of the tree it replaced: the
  // folder may be gone, and rows of a tree no longer there would open nothing.
  const answer = () => (tree.state === "errored" ? undefined : tree());
  const root = createMemo(() => treeOf(answer()?.files ?? []));
  const rows = createMemo(() => visibleRows(root(), open()));
  // The gateway's listing, one folder at a time: it shows what the git tree
  // leaves out (ignored files) or cuts short.
  const [browsing, setBrowsing] = createSignal(false);
  const openFile = (path: string) => openAndFocus(cwd(), path, host());
  const activate = (i: number) => {
    const r = rows()[i];
    if (!r) return;
    setSelected(i);
    if (r.node.dir) {
      const next = new Set(open());
      if (next.has(r.node.path)) next.delete(r.node.path);
      else next.add(r.node.path);
      setOpen(next);
    } else openFile(r.node.path);
  };
  return (
    <div class="files-view" data-testid="files">
      <aside class="files-tree">
        <header class="file-head">
          <strong>Files</strong>
          <span class="quiet">{answer()?.files.length ?? ""}</span>
          <span class="grow" />
          <button class={browsing() ? "ghost small active" : "ghost small"} onClick={() => setBrowsing(!browsing())} data-testid="browse-folders" aria-pressed={browsing()}>
            {browsing() ? "Git tree" : "Folders"}
          </button>
          <button class="ghost small" onClick={() => (void Promise.resolve(refetch()).catch(() => {}), void checkOpenFiles())} title="Read the tree again" aria-label="Read the tree again">
            <span aria-hidden="true">↻</span>
          </button>
        </header>
        <Show when={tree.state === "errored"}>
          <ErrorLine error={tree.error} class="pad" testid="tree-error" />
        </Show>
        <Show when={answer()?.truncated && !browsing()}>
          <p class="quiet pad small">
            Only part of this project's files is listed.{" "}
            <button class="link" onClick={() => setBrowsing(true)}>
              Browse folder by folder
            </button>
          </p>
        </Show>
        <Show when={browsing()}>
          <FolderBrowser cwd={cwd()} host={host()} listed={answer()?.files ?? []} />
        </Show>
        <Show when={!browsing()}>
        <VirtualList
          items={rows()}
          rowHeight={24}
          label="Files"
          selected={selected()}
          onSelect={setSelected}
          onOpen={activate}
          render={(r, i) => (
            <div class="tree-row" style={{ "padding-left": `${8 + r.depth * 14}px` }} onClick={() => activate(i())} data-path={r.node.path}>
              <span class="twisty">{r.node.dir ? (open().has(r.node.path) ? "▾" : "▸") : ""}</span>
              <span>{r.node.name}</span>
            </div>
          )}
        />
        </Show>
      </aside>
      <div class="files-right">
        <Search cwd={cwd()} host={host()} />
        <Problems cwd={cwd()} host={host()} />
      </div>
    </div>
  );
}

// One folder of the project as the gateway lists it: its way up, its
// folders to go into, its files to open, and what the git tree leaves out.
function FolderBrowser(props: { cwd: string; host?: string | undefined; listed: readonly string[] }) {
  const [dir, setDir] = createSignal("");
  const [listing] = createResource(
    () => ({ cwd: props.cwd, dir: dir() }),
    (a) => readFolder(a.cwd, a.dir, props.host),
  );
  const shown = () => (listing.state === "errored" ? undefined : listing());
  const tree = createMemo(() => treePaths(props.listed));
  const rows = () => {
    const l = shown();
    return l?.available ? dirRows(dir(), l.entries ?? [], tree()) : [];
  };
  return (
    <div class="folder-browser" data-testid="folder-browser">
      <nav class="crumbs pad small" aria-label="Folder">
        <For each={crumbs(dir())}>
          {(c, i) => (
            <>
              {i() > 0 ? " / " : ""}
              <button class="link" onClick={() => setDir(c.path)} disabled={c.path === dir()}>
                {c.name}
              </button>
            </>
          )}
        </For>
      </nav>
      <Show when={listing.state === "errored"}>
        <ErrorLine error={listing.error} class="pad" testid="folder-error" />
      </Show>
      <Show when={shown()?.available === false}>
        <p class="quiet pad" data-testid="folder-why">
          {String(shown()!.why ?? "Corvex did not list this folder.")}
        </p>
      </Show>
      <ul class="plain">
        <For each={rows()} fallback={<Show when={shown()?.available}><li class="quiet pad">This folder is empty.</li></Show>}>
          {(r) => (
            <li class="tree-row" data-dir-path={r.path} onClick={() => (r.dir ? setDir(r.path) : openAndFocus(props.cwd, r.path, props.host))}>
              <span class="twisty">{r.dir ? "▸" : ""}</span>
              <span>{r.name}</span>
              <Show when={!r.listed}>
                <span class="badge quiet small" title="The git tree does not list this (ignored or not yet added).">
                  not in git
                </span>
              </Show>
            </li>
          )}
        </For>
      </ul>
    </div>
  );
}

let seq = 0;

function Search(props: { cwd: string; host?: string }) {
  const [query, setQuery] = createSignal("");
  const [mode, setMode] = createSignal<"text" | "symbol" | "semantic">("text");
  const [regex, setRegex] = createSignal(false);
  const [matchCase, setCase] = createSignal(false);
  const [word, setWord] = createSignal(false);
  const [include, setInclude] = createSignal("");
  const [answer, setAnswer] = createSignal<SearchAnswer | null>(null);
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const run = async () => {
    if (!query().trim()) return;
    if (props.host) return setError("Search works for folders on this computer; this project is on a host.");
    const mine = ++seq;
    setBusy(true);
    setError("");
    try {
      const a = await runSearch({ cwd: props.cwd, mode: mode(), query: query(), regex: regex(), matchCase: matchCase(), word: word(), include: include(), seq: mine });
      if (mine === seq) setAnswer(a);
    } catch (e) {
      // A newer search replaced this one; its answer is the one that counts.
      if (mine === seq && sentenceOf(e) !== "superseded") {
        setError(sentenceOf(e));
        if (companionMissingIn(sentenceOf(e))) noteCompanion("missing");
      }
    } finally {
      if (mine === seq) setBusy(false);
    }
  };
  return (
    <section class="search" aria-label="Search">
      <div class="search-bar">
        <input
          type="search"
          placeholder={mode() === "semantic" ? "Describe what you look for" : mode() === "symbol" ? "Symbol name" : "Text to find"}
          value={query()}
          onInput={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void run()}
          aria-label="Search"
        />
        <select value={mode()} onChange={(e) => setMode(e.currentTarget.value as "text")} aria-label="Search by">
          <option value="text">Text</option>
          <option value="symbol">Symbol</option>
          <option value="semantic">Meaning</option>
        </select>
        <Show when={mode() === "text"}>
          {/* Drawn as the short signs people know from other editors, named in words. */}
          <label class="check" title="Regular expression"><input type="checkbox" aria-label="Regular expression" checked={regex()} onChange={(e) => setRegex(e.currentTarget.checked)} /> <span aria-hidden="true">.*</span></label>
          <label class="check" title="Match case"><input type="checkbox" aria-label="Match case" checked={matchCase()} onChange={(e) => setCase(e.currentTarget.checked)} /> <span aria-hidden="true">Aa</span></label>
          <label class="check" title="Whole words only"><input type="checkbox" aria-label="Whole words only" checked={word()} onChange={(e) => setWord(e.currentTarget.checked)} /> Word</label>
          <input placeholder="Files (e.g. *.ts)" value={include()} onInput={(e) => setInclude(e.currentTarget.value)} size={12} aria-label="Files to search" />
        </Show>
        <button class="primary" onClick={() => void run()} disabled={busy() || !query().trim()}>
          {busy() ? "Searching…" : "Search"}
        </button>
      </div>
      <CompanionNote sentence="Search and saving files need Corvex, which is not installed on this computer; the file tree and reading files still work." />
      <Show when={error()}>
        <ErrorLine error={error()} place="search" class="pad" testid="search-error" />
      </Show>
      <div class="search-results">
        <Show when={answer()}>
          {(a) => (
            <>
              <p class="quiet small">
                {a().total === 1 ? "1 result" : `${a().total} results`} in {a().files.length === 1 ? "1 file" : `${a().files.length} files`}
              </p>
              <For each={searchNotes(a().notes)}>{(n) => <p class="quiet small">{n}</p>}</For>
              <For each={a().files}>
                {(f) => (
                  <div class="search-file">
                    <strong>{f.path}</strong>
                    <For each={f.hits}>
                      {(h) => (
                        <button class="hit" onClick={() => openFileTab(props.cwd, f.path, props.host, h.line)} title={[...(h.before ?? []).map(([, t]) => t), h.text, ...(h.after ?? []).map(([, t]) => t)].join("\n")}>
                          <span class="ln">{h.line}</span>
                          {h.kind ? <span class="badge">{h.kind}</span> : null} {h.text}
                        </button>
                      )}
                    </For>
                  </div>
                )}
              </For>
            </>
          )}
        </Show>
      </div>
    </section>
  );
}

const SEVERITY = ["", "error", "warning", "info", "hint"];

// What the language servers report for this project's open files.
function Problems(props: { cwd: string; host?: string }) {
  const list = createMemo(() => problemsOf(props.cwd, props.host));
  return (
    <details class="problems" open={list().length > 0}>
      <summary>
        Problems <span class="quiet">{list().length}</span>
      </summary>
      <ul class="plain">
        <For each={list()} fallback={<li class="quiet">No problems in the open files.</li>}>
          {(p) => (
            <li>
              <button class="hit" onClick={() => openFileTab(props.cwd, p.path, props.host, p.d.line + 1)}>
                <span class={`sev ${SEVERITY[p.d.severity] ?? ""}`}>{SEVERITY[p.d.severity] ?? ""}</span> {p.path}:{p.d.line + 1} {p.d.message}
              </button>
            </li>
          )}
        </For>
      </ul>
    </details>
  );
}
