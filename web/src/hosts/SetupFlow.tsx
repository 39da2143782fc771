// The guided host setup: the steps down the page, each with its state and
// sentence; the step that waits for the person shows what to decide. The
// order and what follows a failure live in setup.ts, the commands in
// setupFlow.ts.
import { For, Show } from "solid-js";
import { INSTALLS, STEPS, initialSetup, type StepId } from "./setup";
import { createSetupFlow } from "./setupFlow";

const MARK: Record<string, string> = { waiting: "·", running: "…", asking: "?", done: "✓", skipped: "–", failed: "✕" };

export function SetupFlow(props: { onClose: (added: string | null) => void; target?: string }) {
  const { s, setS, send, text, setText, busy, aliasName, setAliasName, gitUrls, setGitUrls, cloneUrl, setCloneUrl, picked, setPicked, begin, scan, trust, makeKey, useKeyAgain, test, preview, writeAlias, facts, gitTest, gitTrust, gitHosts, gitLines, gitKey, gitKeyWrite, gitConfigured, keyPage, installs, save, cancel } = createSetupFlow(props.target);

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
