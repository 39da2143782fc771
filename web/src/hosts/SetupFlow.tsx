// The guided host setup: the steps down the page, each with its state and
// sentence; the step that waits for the person shows what to decide. The
// order and what follows a failure live in setup.ts.
import { For, Show, createSignal, onCleanup } from "solid-js";
import { invoke, listen, sentenceOf } from "../bridge";
import type { Done } from "../bridge/commands/hostSetup";
import { confirm } from "../ui/dialog";
import {
  INSTALLS,
  STEPS,
  aliasFor,
  initialSetup,
  setupReduce,
  withHost,
  type JobEv,
  type SetupEvent,
  type SetupState,
  type StepId,
} from "./setup";

let jobs = 0;
function jobId(what: string): string {
  jobs += 1;
  return `setup-${what}-${Date.now().toString(36)}-${jobs}`;
}

const MARK: Record<string, string> = { waiting: "·", running: "…", asking: "?", done: "✓", skipped: "–", failed: "✕" };

export function SetupFlow(props: { onClose: (added: string | null) => void; target?: string }) {
  const [s, setS] = createSignal<SetupState>(initialSetup());
  // A machine picked from the known ones fills the form; the person begins.
  const [text, setText] = createSignal(props.target ?? "");
  const [busy, setBusy] = createSignal(false);
  const [aliasName, setAliasName] = createSignal("");
  const [gitUrls, setGitUrls] = createSignal("");
  const [cloneUrl, setCloneUrl] = createSignal("");
  const [picked, setPicked] = createSignal<string[]>([]);
  const send = (e: SetupEvent) => setS((st) => setupReduce(st, e));
  onCleanup(listen("remote-setup", (p) => send({ type: "jobEvent", ev: p as unknown as JobEv })));

  // Runs one command for a step; a refusal stays at that step with its sentence.
  async function step<T>(id: StepId, run: () => Promise<T>, then: (v: T) => SetupEvent | void): Promise<boolean> {
    setBusy(true);
    try {
      const v = await run();
      if (s().finished) return false;
      const ev = then(v);
      if (ev) send(ev);
      return true;
    } catch (error) {
      if (!s().finished) send({ type: "refused", step: id, sentence: sentenceOf(error) });
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function begin() {
    const target = text().trim();
    if (!target) return;
    send({ type: "begin", target });
    // A host this computer knows already answers the test at once: no scan then.
    const known = await invoke("setup_connect", { target }).catch(() => null);
    if (known && known.diagnosis.kind === "ok") {
      send({ type: "trusted", fingerprint: "the key already in known_hosts" });
      await findKey();
      return;
    }
    await scan();
  }

  const scan = () => step("hostkey", () => invoke("setup_scan_host", { target: s().target }), (keys) => ({ type: "scanned", keys }));

  async function trust(fingerprint: string) {
    const ok = await step("hostkey", () => invoke("setup_trust_host", { target: s().target, fingerprint }), () => ({
      type: "trusted",
      fingerprint,
    }));
    if (ok) await findKey();
  }

  // The key ssh would offer, or a new one when this computer has none.
  async function findKey() {
    const probe = await invoke("setup_connect", { target: s().target }).catch(() => null);
    const path = probe?.keys[0];
    if (path) {
      const ok = await step("key", () => invoke("setup_public_key", { path }), (key) => ({ type: "keyed", key }));
      if (ok) await test();
      return;
    }
    // Asks: making a key writes into ~/.ssh.
    send({ type: "refused", step: "key", sentence: "This computer has no SSH key to offer yet." });
  }

  async function makeKey() {
    const ok = await step("key", () => invoke("setup_create_key"), (key) => ({ type: "keyed", key }));
    if (ok) await test();
  }

  async function useKeyAgain() {
    const key = s().key;
    if (!key) return makeKey();
    send({ type: "keyed", key });
    await test();
  }

  async function test() {
    const ok = await step("connect", () => invoke("setup_connect", { target: s().target }), (answer) => ({ type: "connected", answer }));
    if (ok && s().at === "hostkey") await scan();
    if (ok && s().at === "alias") prepareAlias();
    if (ok && s().at === "facts") await facts();
  }

  function aliasArgs(name: string) {
    const c = s().connect!;
    const key = s().key?.path;
    return { name, host: c.resolved.hostname, user: c.resolved.user, port: c.resolved.port, ...(key ? { identity: key } : {}) };
  }

  function prepareAlias() {
    const c = s().connect;
    if (!c) return;
    const name = aliasName() || aliasFor(c.target?.host ?? c.resolved.hostname);
    setAliasName(name);
    void preview(name);
  }

  const preview = (name: string) =>
    step("alias", () => invoke("setup_alias_lines", aliasArgs(name)), (lines) => ({ type: "aliasPreview", alias: name, lines }));

  async function writeAlias() {
    const name = aliasName().trim();
    const ok = await step("alias", () => invoke("setup_alias_write", aliasArgs(name)), (alias) => ({ type: "aliased", alias }));
    if (ok) await facts();
  }

  async function facts() {
    const ok = await step("facts", () => invoke("setup_facts", { alias: s().alias }), (f) => ({ type: "factsRead", facts: f }));
    if (ok) await step("folders", () => invoke("setup_folders", { alias: s().alias }), () => ({ type: "foldersMade" }));
  }

  async function gitTest() {
    const urls = gitUrls()
      .split(/\s+/)
      .filter((u) => u);
    if (urls.length === 0) return send({ type: "skip", step: "git" });
    await step("git", () => invoke("setup_git_test", { alias: s().alias, urls }), (checks) => ({ type: "gitChecked", checks }));
  }

  // The git server's key as the host sees it, shown whole before the host trusts it.
  async function gitTrust(url: string) {
    const keys = await invoke("setup_git_scan", { alias: s().alias, url }).catch((e: unknown) => {
      send({ type: "refused", step: "git", sentence: sentenceOf(e) });
      return null;
    });
    const first = keys?.[0];
    if (!keys || !first) return;
    const ok = await confirm({
      title: "Trust this git server's key on the host?",
      body: [
        `${url} showed the host ${keys.length === 1 ? "this key" : `${keys.length} keys`}. Compare the fingerprint with the one the server's owner publishes:`,
        ...keys.map((k) => `${k.kind} ${k.fingerprint}${k.known_as ? ` (already known as ${k.known_as})` : ""}`),
        `The host's ~/.ssh/known_hosts gains the ${first.kind} key; the file is backed up first.`,
      ],
      confirmLabel: "Trust",
    });
    if (!ok) return;
    const trusted = await step("git", () => invoke("setup_git_trust", { alias: s().alias, url, fingerprint: first.fingerprint }), () => undefined);
    if (trusted) await gitTest();
  }

  const gitHosts = () => [...new Set(s().gitChecks.filter((c) => c.state !== "ok").map((c) => c.host).filter(Boolean))];

  // The key git uses on the host: found or made there (a streamed step),
  // then the ssh configuration lines when the host needs them, shown first.
  const [gitLines, setGitLines] = createSignal("");
  async function gitKey() {
    setBusy(true);
    const made = await runJob("git", "The host's git key", (job) => invoke("setup_install", { alias: s().alias, job, what: "git_key" }));
    send({ type: "gitKeyed", outcome: made });
    setBusy(false);
    const hosts = gitHosts();
    if (s().gitKey?.needsConfig && hosts.length)
      await step("git", () => invoke("setup_git_config_lines", { hosts }), (lines) => {
        setGitLines(lines);
      });
  }
  async function gitKeyWrite() {
    const ok = await step("git", () => invoke("setup_git_config_write", { alias: s().alias, hosts: gitHosts() }), () => undefined);
    if (ok) {
      setGitLines("");
      setGitConfigured(true);
      await gitTest();
    }
  }
  const [gitConfigured, setGitConfigured] = createSignal(false);

  function keyPage(url: string, kind: "ssh" | "deploy") {
    void step("git", () => invoke("setup_key_page", { url, kind }), () => undefined);
  }

  async function runJob(stepId: StepId, title: string, start: (job: string) => Promise<Done>): Promise<Done | { refused: string }> {
    const job = jobId(stepId);
    send({ type: "jobStarted", job, step: stepId, title });
    try {
      return await start(job);
    } catch (error) {
      return { refused: sentenceOf(error) };
    }
  }

  async function installs() {
    setBusy(true);
    for (const what of picked()) {
      if (s().finished) break;
      const title = INSTALLS.find((i) => i.what === what)?.title ?? what;
      const outcome = await runJob("install", title, (job) => invoke("setup_install", { alias: s().alias, job, what }));
      send({ type: "installed", what, outcome });
    }
    const url = cloneUrl().trim();
    if (url && !s().finished) {
      const name = (url.split("/").pop() ?? "repo").replace(/\.git$/, "") || "repo";
      const dest = `~/src/${name}`;
      // A folder already there is not cloned over.
      const there = await invoke("remote_is_dir", { alias: s().alias, path: dest }).catch(() => false);
      const outcome = there
        ? { refused: `${dest} is already there on the host; nothing was cloned.` }
        : await runJob("install", `Cloning ${url}`, (job) => invoke("setup_clone", { alias: s().alias, job, url, dest }));
      send({ type: "installed", what: `clone ${url}`, outcome });
    }
    setBusy(false);
    send({ type: "installsEnded" });
    await save();
  }

  async function save() {
    if (s().finished) return;
    await step(
      "save",
      async () => {
        const now = await invoke("remote_hosts_load");
        return invoke("remote_hosts_save", { registry: withHost(now.registry, s().alias, s().alias) });
      },
      () => ({ type: "saved" }),
    );
  }

  async function cancel() {
    const job = s().job;
    send({ type: "cancel" });
    if (job) await invoke("setup_cancel", { job }).catch(() => null);
  }

  const view = (id: StepId) => s().steps[id];
  const here = (id: StepId) => s().at === id && !s().finished;

  return (
    <div class="setup" data-test="host-setup">
      <header class="setup-head">
        <h3>Add a remote computer</h3>
        <Show
          when={!s().finished}
          fallback={
            <button class="primary" data-test="setup-close" onClick={() => props.onClose(s().cancelled ? null : s().alias)}>
              Close
            </button>
          }
        >
          <div class="row">
            <Show when={s().at !== "target" && !s().job}>
              <button data-test="setup-restart" disabled={busy()} onClick={() => setS(initialSetup())}>
                Change the computer
              </button>
            </Show>
            <button data-test="setup-cancel" onClick={() => void cancel()}>
              Cancel setup
            </button>
          </div>
        </Show>
      </header>
      <ol class="setup-steps">
        <For each={STEPS}>
          {(st) => (
            <li class={`setup-step ${view(st.id).state}${here(st.id) ? " here" : ""}`} data-step={st.id} data-state={view(st.id).state}>
              <div class="setup-step-head">
                <span class="setup-mark" aria-hidden="true">
                  {MARK[view(st.id).state]}
                </span>
                <strong>{st.title}</strong>
                <span class="quiet setup-say" data-test={`say-${st.id}`}>
                  {view(st.id).say}
                </span>
              </div>
              <Show when={view(st.id).detail}>
                <pre class="setup-detail">{view(st.id).detail}</pre>
              </Show>
              <Show when={here(st.id)}>
                <div class="setup-body">{body(st.id)}</div>
              </Show>
            </li>
          )}
        </For>
      </ol>
      <Show when={s().progress}>
        {(p) => (
          <div class="setup-progress" data-test="setup-progress">
            <div class="row">
              <strong>{p().title}</strong>
              <span class="grow" />
              <Show when={p().firm}>
                <span class="quiet">Can no longer be stopped.</span>
              </Show>
            </div>
            <Show when={p().total > 0}>
              <progress max={p().total} value={p().done} />
            </Show>
            <pre class="setup-log">{p().lines.slice(-12).join("\n")}</pre>
          </div>
        )}
      </Show>
      <Show when={Object.keys(s().installs).length > 0}>
        <ul class="setup-outcomes">
          <For each={Object.entries(s().installs)}>
            {([what, o]) => (
              <li data-test={`install-${what}`}>
                <strong>{what}</strong>: {"refused" in o ? o.refused : o.say}
                <Show when={!("refused" in o) && !o.ok && o.detail}>
                  <pre class="setup-detail">{"refused" in o ? "" : o.detail}</pre>
                </Show>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );

  function body(id: StepId) {
    switch (id) {
      case "target":
        return (
          <form
            class="row-input"
            onSubmit={(e) => {
              e.preventDefault();
              void begin();
            }}
          >
            <input
              data-test="setup-target"
              placeholder="alias, host, user@host or user@host:port"
              value={text()}
              onInput={(e) => setText(e.currentTarget.value)}
            />
            <button class="primary" type="submit" disabled={busy() || !text().trim()} data-test="setup-begin">
              Begin
            </button>
          </form>
        );
      case "hostkey":
        return (
          <Show
            when={view("hostkey").state === "asking"}
            fallback={
              <Show when={view("hostkey").state === "failed"}>
                <button onClick={() => void scan()} disabled={busy()}>
                  Scan again
                </button>
              </Show>
            }
          >
            <For each={s().hostKeys}>
              {(k) => (
                <div class="row setup-key">
                  <code class="grow" data-test="host-fingerprint">
                    {k.kind} {k.fingerprint}
                    {k.known_as ? ` — ${k.known_as}` : ""}
                  </code>
                  <button class="primary small" disabled={busy()} data-test="trust-key" onClick={() => void trust(k.fingerprint)}>
                    Trust this key
                  </button>
                </div>
              )}
            </For>
          </Show>
        );
      case "key":
        return (
          <div class="stack">
            <Show when={s().connect?.diagnosis.kind === "key_refused" && s().key}>
              <p>Add this line to ~/.ssh/authorized_keys on the host, then test again:</p>
              <pre class="setup-detail selectable" data-test="public-key">{s().key!.public}</pre>
            </Show>
            <div class="row">
              <Show when={s().key}>
                <button class="primary" disabled={busy()} data-test="test-again" onClick={() => void useKeyAgain()}>
                  Test again
                </button>
              </Show>
              <button class={s().key ? "" : "primary"} disabled={busy()} data-test="make-key" onClick={() => void makeKey()}>
                {s().key ? "Make a new key" : "Make a key (it stays on this computer)"}
              </button>
            </div>
          </div>
        );
      case "connect":
        return (
          <Show when={view("connect").state === "failed"}>
            <button disabled={busy()} data-test="test-again" onClick={() => void test()}>
              Test again
            </button>
          </Show>
        );
      case "alias":
        return (
          <div class="stack">
            <label class="field">
              <span>Alias in ~/.ssh/config</span>
              <input
                data-test="alias-name"
                value={aliasName()}
                onInput={(e) => setAliasName(e.currentTarget.value)}
                onChange={(e) => void preview(e.currentTarget.value.trim())}
              />
            </label>
            <Show when={s().aliasLines}>
              <pre class="setup-detail" data-test="alias-lines">{s().aliasLines}</pre>
            </Show>
            <div class="row">
              <button class="primary" disabled={busy() || !aliasName().trim()} data-test="alias-write" onClick={() => void writeAlias()}>
                Add to ~/.ssh/config
              </button>
            </div>
          </div>
        );
      case "facts":
      case "folders":
        return (
          <Show when={view(id).state === "failed"}>
            <button disabled={busy()} onClick={() => void facts()}>
              Try again
            </button>
          </Show>
        );
      case "git":
        return (
          <div class="stack">
            <label class="field">
              <span>Repositories the host should reach (ssh or https addresses, one per line)</span>
              <textarea data-test="git-urls" rows={2} value={gitUrls()} onInput={(e) => setGitUrls(e.currentTarget.value)} />
            </label>
            <For each={s().gitChecks}>
              {(c) => (
                <div class="setup-key" data-test="git-check" data-state={c.state}>
                  <div class="row">
                    <span class={`setup-mark ${c.state === "ok" ? "ok" : "bad"}`}>{c.state === "ok" ? "✓" : "!"}</span>
                    <span class="grow">
                      <code>{c.url}</code> <span data-test="git-say">{c.say}</span>
                    </span>
                    <Show when={c.state === "hostkey"}>
                      <button class="small" data-test="git-trust" disabled={busy()} onClick={() => void gitTrust(c.url)}>
                        Check its key…
                      </button>
                    </Show>
                  </div>
                  <Show when={c.state !== "ok" && c.detail}>
                    <pre class="setup-detail">{c.detail}</pre>
                  </Show>
                  <Show when={s().gitKey && (c.state === "auth" || c.state === "notfound")}>
                    <div class="row">
                      <button class="small" onClick={() => keyPage(c.url, "ssh")}>
                        Open the page for account keys
                      </button>
                      <button class="small" onClick={() => keyPage(c.url, "deploy")}>
                        Open the page for this repository's deploy keys
                      </button>
                    </div>
                  </Show>
                </div>
              )}
            </For>
            <Show when={!s().gitKey && s().gitChecks.some((c) => c.state === "auth" || c.state === "notfound")}>
              <button class="small" data-test="git-key" disabled={busy()} onClick={() => void gitKey()}>
                Show the key git uses on the host
              </button>
            </Show>
            <Show when={s().gitKey}>
              {(k) => (
                <div class="stack">
                  <p class="quiet">
                    The host's public git key ({k().fingerprint || "no fingerprint given"}). Add it to the git server as your account's key, or as a deploy key of one
                    repository:
                  </p>
                  <pre class="setup-detail selectable" data-test="git-public-key">
                    {k().pub}
                  </pre>
                  <Show when={gitLines()}>
                    <p class="quiet">These lines go at the end of the host's ~/.ssh/config (backed up first), so that git uses this key for {gitHosts().join(", ")}:</p>
                    <pre class="setup-detail" data-test="git-config-lines">
                      {gitLines()}
                    </pre>
                    <button class="small primary" data-test="git-config-write" disabled={busy()} onClick={() => void gitKeyWrite()}>
                      Write these lines on the host
                    </button>
                  </Show>
                  <Show when={gitConfigured()}>
                    <p class="quiet" data-test="git-configured">
                      The host's ~/.ssh/config names this key for {gitHosts().join(", ") || "these servers"}, and ssh there was seen to use it.
                    </p>
                  </Show>
                </div>
              )}
            </Show>
            <div class="row">
              <button class="primary" disabled={busy()} data-test="git-test" onClick={() => void gitTest()}>
                {!gitUrls().trim() ? "Skip: no repositories" : s().gitChecks.length ? "Test again" : "Test access"}
              </button>
              <Show when={s().gitChecks.length > 0}>
                <button onClick={() => send({ type: "skip", step: "git" })}>Go on anyway</button>
              </Show>
            </div>
          </div>
        );
      case "install":
        return (
          <div class="stack">
            <p class="quiet">What should the host get? A step this build has no pinned download for is refused and says so.</p>
            <For each={INSTALLS}>
              {(i) => (
                <label class="row">
                  <input
                    type="checkbox"
                    data-test={`pick-${i.what}`}
                    checked={picked().includes(i.what)}
                    onChange={(e) =>
                      setPicked((p) => (e.currentTarget.checked ? [...p, i.what] : p.filter((x) => x !== i.what)))
                    }
                  />
                  {i.title}
                </label>
              )}
            </For>
            <label class="field">
              <span>Clone a repository into ~/src (optional)</span>
              <input data-test="clone-url" value={cloneUrl()} onInput={(e) => setCloneUrl(e.currentTarget.value)} />
            </label>
            <button class="primary" disabled={busy()} data-test="install-run" onClick={() => void installs()}>
              {picked().length || cloneUrl().trim() ? "Run these and finish" : "Finish"}
            </button>
          </div>
        );
      case "save":
        return (
          <Show when={view("save").state === "failed"}>
            <button onClick={() => void save()}>Try again</button>
          </Show>
        );
    }
  }
}
