// A project's knowledge, docs and the Orchestrator's memory: facts with their
// standing and anchors, a fact's relations as a graph with previews of the
// files it names, doc pages (markdown and diagrams), and memory records to
// forget.
import { For, Match, Show, Switch, createEffect, createResource, createSignal, on, onCleanup } from "solid-js";
import { CompanionNote } from "../ui/CompanionNote";
import { ErrorLine } from "../ui/ErrorLine";
import { sentenceOf } from "../bridge";
import type { TabProps } from "../state/workbench";
import type { LayoutOptions } from "cytoscape";
import { confirm } from "../ui/dialog";
import { openOutsideLink } from "../ui/links";
import { openSettings } from "../state/route";
import { noteCompanion } from "../state/companion";
import type { DocsList, MemoryFact } from "../bridge/commands/knowledge";
import type { IntelCaps } from "../bridge/commands/gateway";
import { openFiles } from "../state/files";
import { IntelPane } from "./IntelPane";
import { FactActions, RememberForm } from "./FactWrites";
import * as reads from "./reads";
import type { At } from "./reads";
import {
  type Fact,
  type FilePreview,
  anchorPreview,
  anchorRows,
  depths,
  docFilePreview,
  docsNotices,
  memoryNotices,
  factId,
  fileOf,
  graphElements,
  noteRows,
  pageMarkdown,
  projectFileOf,
  relatedList,
  statusWord,
} from "./model";
import "./knowledge.css";
import { counted } from "../ui/count";

type Pane = "facts" | "intel" | "docs" | "memory";

export function KnowledgeView(props: TabProps<"knowledge">) {
  const cwd = () => props.tab.data?.cwd ?? "";
  const host = () => props.tab.data?.host || undefined;
  const at = () => ({ cwd: cwd(), ...(host() ? { host: host()! } : {}) });
  const [pane, setPane] = createSignal<Pane>((props.tab.data?.pane as Pane) ?? "facts");
  // Opened again for a pane (the Intel action on an open tab): that pane.
  createEffect(on(() => props.tab.data?.pane as Pane | undefined, (p) => p && setPane(p), { defer: true }));
  // What the companion on this computer offers: which changes and reads can
  // be made here. A failed summary offers everything; each refusal is shown.
  // It is read again with each pane chosen: the service may have started since.
  const [caps, { refetch: readCaps }] = createResource((): Promise<IntelCaps | undefined> => reads.readCaps());
  // Neither its service nor its program: the companion is not on this computer.
  createEffect(() => caps()?.service === false && noteCompanion("missing"));
  return (
    <div class="knowledge" data-testid="knowledge">
      <header class="review-head">
        <div class="seg" role="tablist" aria-label="Panes">
          <For each={["facts", "intel", "docs", "memory"] as Pane[]}>
            {(p) => (
              <button
                role="tab"
                aria-selected={pane() === p}
                class={pane() === p ? "active" : ""}
                onClick={() => {
                  setPane(p);
                  void readCaps();
                }}
              >
                {p === "facts" ? "Knowledge" : p === "intel" ? "Intel" : p === "docs" ? "Docs" : "Memory"}
              </button>
            )}
          </For>
        </div>
        <span class="quiet">{cwd()}</span>
      </header>
      <CompanionNote sentence="Knowledge, docs and memory come from Corvex, which is not installed on this computer; sessions, Files and Source Control still work." />
      <Switch>
        <Match when={pane() === "facts"}>
          <Facts at={at()} caps={caps()} />
        </Match>
        <Match when={pane() === "intel"}>
          <IntelPane at={at()} caps={caps()} />
        </Match>
        <Match when={pane() === "docs"}>
          <Docs at={at()} />
        </Match>
        <Match when={pane() === "memory"}>
          <Memory at={at()} />
        </Match>
      </Switch>
    </div>
  );
}


function Facts(props: { at: At; caps: IntelCaps | undefined }) {
  const [query, setQuery] = createSignal("");
  const [force, setForce] = createSignal(false);
  const [doc, { refetch }] = createResource(
    () => ({ ...props.at, q: query(), f: force() }),
    (a) => reads.readFacts({ cwd: a.cwd, ...(a.host ? { host: a.host } : {}) }, a.q, a.f),
  );
  const [chosen, setChosen] = createSignal<Fact | null>(null);
  const [remembering, setRemembering] = createSignal(false);
  // After a change the list is read afresh: it is what shows whether the
  // companion kept it.
  const readAgain = () => {
    setForce(true);
    void refetch();
  };
  const facts = () => (doc.state === "ready" && doc()?.ok ? doc()!.facts : []);
  // The chosen fact as the list read afresh has it (an edit changes its text).
  createEffect(() => {
    const was = chosen();
    const id = was ? factId(was) : null;
    if (!id) return;
    const now = facts().find((f) => factId(f) === id);
    if (now && now !== was) setChosen(now);
  });
  return (
    <div class="review-body">
      <div class="kn-list">
        <div class="search-bar">
          <input type="search" placeholder="Search the facts" onKeyDown={(e) => e.key === "Enter" && setQuery(e.currentTarget.value.trim())} aria-label="Search the facts" />
          <button class="ghost" onClick={readAgain}>Read again</button>
          <button class="ghost" aria-expanded={remembering()} onClick={() => setRemembering(!remembering())} data-testid="remember-open">
            Remember…
          </button>
        </div>
        <Show when={remembering()}>
          <RememberForm at={props.at} caps={props.caps} changed={readAgain} />
        </Show>
        <Show when={doc.error}>
          <p class="error pad">{sentenceOf(doc.error)}</p>
        </Show>
        <Show when={doc()}>
          {(d) => (
            <Show when={d().ok} fallback={<p class="pad quiet">{String(d().reason ?? "Corvex did not answer.")}</p>}>
              <p class="pad quiet small">
                {counted(d().total ?? 0, "fact")}: {d().counts?.verified ?? 0} verified, {d().counts?.provisional ?? 0} provisional, {d().counts?.conflicting ?? 0} conflicting
                {d().vaults?.length ? ` · from ${d().vaults!.join(", ")}` : ""}
              </p>
              <ul class="review-files wide">
                <For each={d().facts} fallback={<li class="quiet pad">{String(d().reason ?? "No knowledge for this project yet.")}</li>}>
                  {(f) => (
                    <li class={chosen() === f ? "file active kn-fact" : "file kn-fact"} onClick={() => setChosen(f)}>
                      <span class={`badge st-${f.status}`}>{statusWord(f)}</span>
                      <span class="kn-text">{f.text}</span>
                      <span class="quiet small">{f.category}</span>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
          )}
        </Show>
      </div>
      <section class="review-file">
        <Show when={chosen()} fallback={<p class="quiet pad">Choose a fact to see what it relates to.</p>}>
          {(f) => (
            <div class="kn-chosen">
              <FactActions
                at={props.at}
                caps={props.caps}
                fact={f()}
                others={facts()}
                changed={readAgain}
              />
              <Related at={props.at} fact={f()} />
            </div>
          )}
        </Show>
      </section>
    </div>
  );
}

function Related(props: { at: At; fact: Fact }) {
  const id = () => factId(props.fact);
  const [graph] = createResource(
    () => id(),
    (i) => reads.readRelated(props.at, i),
  );
  const [preview, setPreview] = createSignal<{ path: string; text?: string; reason?: string; open?: true } | null>(null);
  const [opening, setOpening] = createSignal("");
  const show = (path: string) => {
    setOpening("");
    return reads.readAnchor(props.at, path).then(
      (r) => setPreview(anchorPreview(r, path)),
      (err: unknown) => setPreview({ path, reason: sentenceOf(err) }),
    );
  };
  const openIt = (path: string) => {
    setOpening("");
    reads.openOnDesktop(props.at, path).catch((e: unknown) => setOpening(sentenceOf(e)));
  };
  let box!: HTMLDivElement;
  createEffect(() => {
    const g = graph();
    if (!g || !g.ok || !g.nodes.length) return;
    let cy: { destroy(): void } | undefined;
    let gone = false;
    void import("cytoscape").then(({ default: cytoscape }) => {
      if (gone) return;
      const c = cytoscape({
        container: box,
        elements: graphElements(g),
        style: [
          { selector: "node", style: { label: "data(label)", "font-size": 11, "text-wrap": "wrap", "text-max-width": "150px", "text-valign": "bottom", "text-margin-y": 4, "background-color": "#5b9cff", color: "#8b93a1", width: 16, height: 16 } },
          { selector: "node[root = 1]", style: { "background-color": "#f59e0b", width: 22, height: 22 } },
          { selector: "edge", style: { label: "data(label)", "font-size": 8, width: 1, "line-color": "#8b93a1", "curve-style": "bezier", "target-arrow-shape": "triangle", "target-arrow-color": "#8b93a1", color: "#8b93a1" } },
        ],
      });
      c.on("tap", "node", (e) => {
        const node = g.nodes.find((n) => n.id === e.target.id());
        const path = node ? fileOf(node) : null;
        if (path) show(path);
      });
      // Laid out and drawn: the count of what is on the canvas.
      // A small graph fitted to the box would be drawn huge: it keeps its
      // natural size, centred.
      c.one("layoutstop", () => {
        if (c.zoom() > 1.25) {
          c.zoom(1.25);
          c.center();
        }
        box.setAttribute("data-drawn", String(c.nodes().length));
      });
      // Rings around the fact, one per step away from it: the same picture
      // every time, with room for the labels, which are whole sentences.
      const depth = depths(g);
      c.layout({ name: "concentric", animate: false, padding: 40, minNodeSpacing: 110, concentric: (n: { id(): string }) => 100 - (depth.get(n.id()) ?? 99), levelWidth: () => 1 } as LayoutOptions).run();
      cy = c;
    });
    onCleanup(() => {
      gone = true;
      box.removeAttribute("data-drawn");
      cy?.destroy();
    });
  });
  return (
    <div class="kn-related">
      <div class="pad">
        <p>{props.fact.text}</p>
        <Show when={props.fact.source_kind !== "none" || props.fact.updated}>
          <p class="quiet small">
            {props.fact.source_kind !== "none" ? `${props.fact.source_kind}: ${props.fact.source}` : ""} {props.fact.updated ? `· ${props.fact.updated}` : ""}
          </p>
        </Show>
      </div>
      <Show when={!id()}>
        <p class="pad quiet">This fact has no key, so its relations cannot be asked for.</p>
      </Show>
      <Show when={graph.error}>
        <p class="pad error">{sentenceOf(graph.error)}</p>
      </Show>
      <Show when={graph() && (!graph()!.ok || graph()!.missing)}>
        <p class="pad quiet">{graph()!.reason}</p>
      </Show>
      <div class="graph" ref={box} data-testid="graph" />
      {/* The same relations as a list, for the keyboard and for reading. */}
      <Show when={graph()?.ok && graph()!.nodes.length > 1}>
        <ul class="kn-nodes" data-testid="related">
          <For each={relatedList(graph()!)}>
            {(r) => (
              <li>
                <span class="quiet small">{r.rel}</span>{" "}
                <Show when={r.path} fallback={<span>{r.label}</span>}>
                  <button class="link" onClick={() => void show(r.path!)}>
                    {r.label}
                  </button>
                </Show>
              </li>
            )}
          </For>
        </ul>
      </Show>
      <Show when={graph()?.truncated}>
        <p class="quiet small pad">Only part of the relations is drawn.</p>
      </Show>
      <Show when={preview()}>
        {(p) => (
          <div class="anchor-preview">
            <header class="file-head">
              <code>{p().path}</code>
              <span class="grow" />
              <Show when={p().open}>
                <button class="small" data-testid="anchor-open" onClick={() => openIt(p().path)}>
                  Open
                </button>
              </Show>
              <button class="icon" onClick={() => setPreview(null)} aria-label="Close the preview">×</button>
            </header>
            <Show when={p().text !== undefined} fallback={<p class="quiet pad">{p().reason}</p>}>
              <pre class="log">{p().text}</pre>
            </Show>
            <Show when={opening()}>
              <ErrorLine sentence={opening()} class="pad" />
            </Show>
          </div>
        )}
      </Show>
    </div>
  );
}

function Docs(props: { at: At }) {
  const [query, setQuery] = createSignal("");
  const [list] = createResource(
    () => ({ ...props.at, q: query() }),
    (a) => reads.readDocs({ cwd: a.cwd, ...(a.host ? { host: a.host } : {}) }, a.q),
  );
  const [page, setPage] = createSignal<string | null>(null);
  return (
    <div class="review-body">
      <div class="kn-list">
        <div class="search-bar">
          <input type="search" placeholder="Search the docs" onKeyDown={(e) => e.key === "Enter" && setQuery(e.currentTarget.value.trim())} aria-label="Search the docs" />
        </div>
        <Show when={list.state === "errored"}>
          <ErrorLine error={list.error} class="pad" testid="docs-error" />
        </Show>
        <Show when={list.state !== "errored" && list()}>
          {(l) => (
            <>
            <DocsNotices answer={l()} />
            <Show when={l().ok} fallback={<ErrorLine error={String(l().reason ?? "Corvex did not answer.")} class="pad" />}>
              <ul class="review-files wide">
                <For each={l().pages} fallback={<li class="quiet pad">{String(l().reason ?? "No doc pages yet.")}</li>}>
                  {(p) => (
                    <li class={page() === p.id ? "file active" : "file"} onClick={() => setPage(p.id)}>
                      <span>{p.title ?? p.id}</span>
                      <span class="grow" />
                      <Show when={p.to_verify || p.gone}>
                        <span class="badge">{p.to_verify ? `${p.to_verify} to verify` : ""}{p.gone ? ` ${p.gone} gone` : ""}</span>
                      </Show>
                    </li>
                  )}
                </For>
              </ul>
            </Show>
            </>
          )}
        </Show>
      </div>
      <section class="review-file">
        <Show when={page()} fallback={<p class="quiet pad">Choose a page to read it.</p>}>
          {(id) => <DocPage at={props.at} id={id()} />}
        </Show>
      </section>
    </div>
  );
}

// Local docs never synced, or a Corvex too old for docs: said, with the
// update offered where it is kept.
function DocsNotices(props: { answer: Pick<DocsList, "code" | "needs_update" | "local" | "local_reason"> }) {
  return (
    <For each={docsNotices(props.answer)}>
      {(n) => (
        <div class="pad docs-notice" data-testid="docs-notice">
          <p class="quiet small">{n.sentence}</p>
          <Show when={n.update}>
            <button class="ghost small" onClick={() => openSettings("corvex")}>
              Update Corvex…
            </button>
          </Show>
        </div>
      )}
    </For>
  );
}

function DocPage(props: { at: At; id: string }) {
  const [doc] = createResource(
    () => props.id,
    (id) => reads.readDoc(props.at, id),
  );
  // A refused read shows its sentence; reading the errored resource would throw.
  const shown = () => (doc.state === "errored" ? undefined : doc());
  const [preview, setPreview] = createSignal<FilePreview | null>(null);
  let asked = 0;
  const showFile = (path: string) => {
    const mine = ++asked;
    setPreview({ path, sentence: "Reading…" });
    void reads.readDocFile(props.at, path).then((v) => mine === asked && setPreview("failed" in v ? { path, sentence: v.failed } : docFilePreview(path, v)));
  };
  // A link to a file of the project opens its preview here; any other link
  // opens through the app as before.
  const onLink = (e: MouseEvent) => {
    const a = e.target instanceof Element ? e.target.closest("a") : null;
    const path = a ? projectFileOf(a.getAttribute("href") ?? "") : null;
    if (!path) return openOutsideLink(e, props.at);
    e.preventDefault();
    showFile(path);
  };
  const anchors = () => (shown()?.page ? anchorRows(shown()!.page!) : []);
  const notes = () => (shown()?.page ? noteRows(shown()!.page!) : []);
  let body!: HTMLDivElement;
  createEffect(() => {
    const d = shown();
    if (!d?.ok || !body) return;
    const text = pageMarkdown(d.page?.sections ?? []);
    void import("./markdown").then(async (md) => {
      body.innerHTML = md.toHtml(text);
      await md.drawDiagrams(body);
    });
  });
  return (
    <div class="doc-page pad">
      <Show when={doc.state === "errored"}>
        <ErrorLine error={doc.error} testid="doc-error" />
      </Show>
      <Show when={shown()}>{(d) => <DocsNotices answer={d()} />}</Show>
      <Show when={shown()?.ok === false}>
        <ErrorLine error={String(shown()!.reason ?? "Corvex did not answer.")} />
      </Show>
      <Show when={shown()?.ok}>
        <h2>{String(shown()!.page?.title ?? props.id)}</h2>
      </Show>
      <div class="markdown outside-markup" ref={body} onClick={onLink} />
      <Show when={preview()}>
        {(p) => (
          <div class="anchor-preview" data-testid="doc-file">
            <header class="file-head">
              <code>{p().path}</code>
              <Show when={"size" in p()}>
                <span class="quiet small">{(p() as { size: number }).size} bytes</span>
              </Show>
              <span class="grow" />
              <Show when={"folder" in p()}>
                <button class="ghost small" onClick={() => openFiles(props.at.cwd, props.at.host)}>
                  Open Files
                </button>
              </Show>
              <button class="icon" onClick={() => setPreview(null)} aria-label="Close the preview">×</button>
            </header>
            <Switch>
              <Match when={"text" in p() && (p() as { text: string })}>{(t) => <pre class="log">{t().text}</pre>}</Match>
              <Match when={"image" in p() && (p() as { image: string })}>{(i) => <img class="doc-image" src={i().image} alt={p().path} />}</Match>
              <Match when={"sentence" in p() && (p() as { sentence: string })}>{(w) => <p class="quiet pad">{w().sentence}</p>}</Match>
            </Switch>
          </div>
        )}
      </Show>
      <Show when={anchors().length}>
        <section class="doc-anchors" data-testid="doc-anchors">
          <h3>What this page points at</h3>
          <ul class="plain">
            <For each={anchors()}>
              {(a) => (
                <li class="row">
                  <span class={`badge anchor-${a.state}`}>{anchorWord(a.state)}</span>
                  <Show when={a.file} fallback={<code>{a.label}</code>}>
                    <button class="link" onClick={() => showFile(a.file!)}>
                      {a.label}
                    </button>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </section>
      </Show>
      <Show when={notes().length}>
        <section class="doc-notes" data-testid="doc-notes">
          <h3>Notes</h3>
          <ul class="plain">
            <For each={notes()}>
              {(n) => (
                <li class={n.open ? "doc-note open" : "doc-note"}>
                  <span class="badge">{n.open ? "open" : "resolved"}</span>
                  <span class="kn-text">{n.body}</span>
                  <span class="quiet small">{[n.section ? `in ${n.section}` : "", n.by].filter(Boolean).join(" · ")}</span>
                </li>
              )}
            </For>
          </ul>
        </section>
      </Show>
    </div>
  );
}

function anchorWord(state: string): string {
  return state === "to_verify" ? "to verify" : state === "gone" ? "gone" : state === "noted" ? "noted" : "fresh";
}

export function Memory(props: { at: At }) {
  const [list, { refetch }] = createResource(
    () => props.at,
    (a) => reads.readMemory(a),
  );
  const forget = async (r: MemoryFact) => {
    if (!r.category || !r.key) return;
    if (!(await confirm({ title: "Forget this memory?", body: memoryText(r), confirmLabel: "Forget", danger: true }))) return;
    if (await reads.forgetMemory(r.category, r.key)) void refetch();
  };
  return (
    <div class="pad">
      <Show when={list.error}>
        <p class="error">{sentenceOf(list.error)}</p>
      </Show>
      <Show when={list()}>
        {(l) => (
          <>
          <For each={memoryNotices(l(), props.at.host)}>
            {(n) => (
              <div class="pad docs-notice" data-testid="memory-notice">
                <p class="quiet small">{n.sentence}</p>
                <Show when={n.update}>
                  <button class="ghost small" onClick={() => openSettings("corvex")}>
                    Update Corvex…
                  </button>
                </Show>
              </div>
            )}
          </For>
          <Show when={l().ok}>
            <ul class="plain">
              <For each={l().facts} fallback={<li class="quiet">The Orchestrator keeps no memory here yet.</li>}>
                {(r) => (
                  <li class="row">
                    <span class="badge">{r.category ?? ""}</span>
                    <span class="kn-text">{memoryText(r)}</span>
                    <span class="grow" />
                    <button class="ghost small" onClick={() => void forget(r)} disabled={!r.key || !r.category}>
                      Forget
                    </button>
                  </li>
                )}
              </For>
            </ul>
          </Show>
          </>
        )}
      </Show>
    </div>
  );
}

// A memory's words: its statement as the companion keeps it, else its key.
function memoryText(r: MemoryFact): string {
  for (const v of [r.text, r.statement, r.value, r.key]) if (typeof v === "string" && v) return v;
  return "";
}
