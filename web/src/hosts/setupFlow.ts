// The guided host setup's state and the commands each step runs; the order
// and what follows a failure live in setup.ts, the steps' look in
// SetupFlow.tsx. Every step settles: a refusal stays at its step as its
// sentence.
import { createSignal, onCleanup } from "solid-js";
import { invoke, listen, sentenceOf } from "../bridge";
import type { Done } from "../bridge/commands/hostSetup";
import { confirm, type ConfirmOptions } from "../ui/dialog";
import { toast } from "../state/toasts";
import { loadHostNames } from "../state/hostNames";
import { INSTALLS, aliasFor, initialSetup, setupReduce, withHost, type SetupEvent, type SetupState, type StepId } from "./setup";

let jobs = 0;
function jobId(what: string): string {
  jobs += 1;
  return `setup-${what}-${Date.now().toString(36)}-${jobs}`;
}

export type SetupFlowModel = ReturnType<typeof createSetupFlow>;

// Made in the flow's component (the job events' listener ends with it);
// `ask` is where the person confirms trusting a git server's key.
export function createSetupFlow(target?: string, ask: (o: ConfirmOptions) => Promise<boolean> = confirm) {
  const [s, setS] = createSignal<SetupState>(initialSetup());
  // A machine picked from the known ones fills the form; the person begins.
  const [text, setText] = createSignal(target ?? "");
  const [busy, setBusy] = createSignal(false);
  const [aliasName, setAliasName] = createSignal("");
  const [gitUrls, setGitUrls] = createSignal("");
  const [cloneUrl, setCloneUrl] = createSignal("");
  const [picked, setPicked] = createSignal<string[]>([]);
  const send = (e: SetupEvent) => setS((st) => setupReduce(st, e));
  onCleanup(listen("remote-setup", (ev) => send({ type: "jobEvent", ev })));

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
    const ok = await ask({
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
        if (now.damaged) toast.info(`The list of remote computers could not be read; it was set aside as ${now.damaged}.`);
        const saved = await invoke("remote_hosts_save", { registry: withHost(now.registry, s().alias, s().alias) });
        void loadHostNames();
        return saved;
      },
      () => ({ type: "saved" }),
    );
  }

  async function cancel() {
    const job = s().job;
    send({ type: "cancel" });
    if (job) await invoke("setup_cancel", { job }).catch(() => null);
  }
  return { s, setS, send, text, setText, busy, aliasName, setAliasName, gitUrls, setGitUrls, cloneUrl, setCloneUrl, picked, setPicked, begin, scan, trust, makeKey, useKeyAgain, test, preview, writeAlias, facts, gitTest, gitTrust, gitHosts, gitLines, gitKey, gitKeyWrite, gitConfigured, keyPage, installs, save, cancel };
}
