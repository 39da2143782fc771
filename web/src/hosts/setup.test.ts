import { describe, expect, it } from "vitest";
import {
  aliasFor,
  gitKeyOf,
  initialSetup,
  setupReduce,
  withHost,
  withoutHost,
  type ConnectAnswer,
  type JobEv,
  type SetupEvent,
  type SetupState,
} from "./setup";

function run(events: SetupEvent[], from: SetupState = initialSetup()): SetupState {
  return events.reduce(setupReduce, from);
}

function answer(kind: string, over: Partial<ConnectAnswer> = {}): ConnectAnswer {
  return {
    target: { dest: "ana@127.0.0.1", port: 2222, user: "ana", host: "127.0.0.1" },
    resolved: { hostname: "127.0.0.1", port: 2222, user: "ana", identity_files: [], forward_agent: false, in_config: false },
    diagnosis: { kind, say: `said ${kind}`, offered: [], methods: [], detail: kind === "ok" ? "" : "ssh: Permission denied (publickey)." },
    keys: [],
    agent_keys: 0,
    ms: 12,
    ...over,
  };
}

const key = { path: "/h/.ssh/id_ed25519", public: "ssh-ed25519 AAAA", fingerprint: "SHA256:abc", made: true };
const upToTest: SetupEvent[] = [
  { type: "begin", target: "  ana@127.0.0.1:2222 " },
  { type: "scanned", keys: [{ kind: "ED25519", fingerprint: "SHA256:host", known_as: null }] },
  { type: "trusted", fingerprint: "SHA256:host" },
  { type: "keyed", key },
];

describe("the host setup flow", () => {
  it("walks host key, key, test and alias in order, each step saying how it went", () => {
    const s = run([...upToTest, { type: "connected", answer: answer("ok") }]);
    expect(s.target).toBe("ana@127.0.0.1:2222");
    expect(s.steps.hostkey).toMatchObject({ state: "done", say: "Trusted SHA256:host." });
    expect(s.steps.key).toMatchObject({ state: "done", say: "Made /h/.ssh/id_ed25519 (SHA256:abc)." });
    expect(s.steps.connect).toMatchObject({ state: "done", say: "said ok (12 ms)" });
    expect(s.at).toBe("alias");
    expect(s.steps.alias.state).toBe("asking");
    const t = run(
      [
        { type: "aliased", alias: "box" },
        { type: "factsRead", facts: { hostname: "box", user: "ana", node: null } },
        { type: "foldersMade" },
      ],
      s,
    );
    expect(t.steps.alias.say).toBe("Wrote the alias box to ~/.ssh/config.");
    expect(t.steps.facts.say).toBe("box · as ana · no Node");
    expect(t.at).toBe("git");
  });

  it("waits for the person while the host key is shown and refuses a host that shows none", () => {
    const asking = run(upToTest.slice(0, 2));
    expect(asking.at).toBe("hostkey");
    expect(asking.steps.hostkey.state).toBe("asking");
    expect(asking.hostKeys).toHaveLength(1);
    const none = run([upToTest[0]!, { type: "scanned", keys: [] }]);
    expect(none.steps.hostkey).toMatchObject({ state: "failed", say: "The host showed no host key." });
  });

  it.each([
    ["hostkey_unknown", "hostkey", "running"],
    ["no_key", "key", "asking"],
    ["key_refused", "key", "asking"],
    ["timeout", "connect", "failed"],
    ["two_factor", "connect", "failed"],
  ])("a test that answers %s goes back to %s, keeping ssh's words", (kind, at, state) => {
    const s = run([...upToTest, { type: "connected", answer: answer(kind) }]);
    expect(s.at).toBe(at);
    expect(s.steps.connect).toMatchObject({ state: "failed", say: `said ${kind}`, detail: "ssh: Permission denied (publickey)." });
    expect(s.steps[s.at].state).toBe(state);
    expect(s.finished).toBe(false);
  });

  it("skips the alias for a name that is already an alias of ~/.ssh/config", () => {
    const inConfig = answer("ok", {
      target: { dest: "build", port: null, user: null, host: "build" },
      resolved: { hostname: "10.0.0.5", port: 22, user: "ana", identity_files: [], forward_agent: false, in_config: true },
    });
    const s = run([...upToTest, { type: "connected", answer: inConfig }]);
    expect(s.alias).toBe("build");
    expect(s.steps.alias).toMatchObject({ state: "skipped", say: "build is already in ~/.ssh/config." });
    expect(s.at).toBe("facts");
  });

  it("shows a refusal at its own step with the native sentence", () => {
    const s = run([{ type: "begin", target: "-oProxyCommand=x" }, { type: "refused", step: "hostkey", sentence: "Type an alias." }]);
    expect(s.at).toBe("hostkey");
    expect(s.steps.hostkey).toMatchObject({ state: "failed", say: "Type an alias." });
  });

  it("follows the running job's events and ignores another job's", () => {
    let s = run([...upToTest, { type: "jobStarted", job: "j1", step: "install", title: "Corvex" }]);
    const ev = (e: Partial<JobEv>): SetupEvent => ({
      type: "jobEvent",
      ev: { job: "j1", kind: "line", text: "", done: 0, total: 0, ...e },
    });
    s = run(
      [
        ev({ kind: "step", text: "Downloading" }),
        ev({ kind: "progress", done: 40, total: 100, text: "Receiving objects: 40%" }),
        ev({ job: "other", kind: "line", text: "not ours" }),
        ev({ kind: "firm" }),
      ],
      s,
    );
    expect(s.progress).toMatchObject({ title: "Downloading", done: 40, total: 100, firm: true });
    expect(s.progress?.lines).toEqual(["Downloading", "Receiving objects: 40%"]);
    s = setupReduce(s, ev({ kind: "end" }));
    expect(s.job).toBeNull();
  });

  it("counts installs refused for want of a pin and still reaches the last step", () => {
    const refused = { refused: "This build has no pinned download for the corvex step, so it was not run." };
    const refusedOnly = run([...upToTest, { type: "jobStarted", job: "j", step: "install", title: "Corvex" }, { type: "installed", what: "corvex", outcome: refused }]);
    expect(refusedOnly).toMatchObject({ job: null, progress: null });
    expect(refusedOnly.installs.corvex).toEqual(refused);
    const s = run([
      ...upToTest,
      { type: "installed", what: "corvex", outcome: refused },
      { type: "installed", what: "node", outcome: { ok: true, say: "Node is installed.", version: "22", marks: {}, detail: "" } },
      { type: "installsEnded" },
    ]);
    expect(s.steps.install).toMatchObject({ state: "failed", say: "1 of 2 not installed; see each below." });
    expect(s.at).toBe("save");
    expect(run([{ type: "installsEnded" }], { ...initialSetup(), at: "install" }).steps.install.state).toBe("skipped");
  });

  it("stops where it is on cancel and takes nothing after", () => {
    const s = run([...upToTest, { type: "jobStarted", job: "j1", step: "connect", title: "x" }, { type: "cancel" }]);
    expect(s).toMatchObject({ finished: true, cancelled: true, job: null });
    expect(s.steps.connect).toMatchObject({ state: "failed", say: "Stopped." });
    expect(setupReduce(s, { type: "connected", answer: answer("ok") })).toBe(s);
    expect(setupReduce(s, { type: "begin", target: "box" }).finished).toBe(false);
  });

  it("goes on after a git check with problems only when the person skips", () => {
    const s = run([...upToTest, { type: "gitChecked", checks: [{ url: "git@x:a", state: "hostkey", say: "Check it.", host: "x", detail: "" }] }]);
    expect(s.steps.git).toMatchObject({ state: "asking", say: "Check it." });
    const t = setupReduce({ ...s, at: "git" }, { type: "skip", step: "git" });
    expect(t.at).toBe("install");
    expect(t.steps.git.state).toBe("skipped");
  });
});

describe("the host's git key", () => {
  const done = (marks: Record<string, string>, ok = true) => ({ ok, say: "The host has its git key.", version: null, marks, detail: "" });
  const at = (e: SetupEvent) => run([...upToTest, { type: "gitChecked", checks: [{ url: "ssh://g/a", state: "auth", say: "g does not know the host's key yet. Add it below.", host: "g", detail: "" }] }, e]);

  it.each([
    ["a key without passphrase", { path: "/h/.ssh/id_ed25519", pub: "ssh-ed25519 AAAA host", fp: "SHA256:k" }, { needsConfig: false, made: false }, "The host's git key is ~/.ssh/id_ed25519. Register"],
    ["a key made for git", { path: "/h/.ssh/id_ed25519_corvex", pub: "ssh-ed25519 BBBB", fp: "SHA256:c", made: "yes", needs_config: "yes" }, { needsConfig: true, made: true }, "so it made its own git key ~/.ssh/id_ed25519_corvex; its ~/.ssh/config must name it"],
  ])("%s is shown to be registered, with the configuration only when needed", (_, marks, want, say) => {
    const s = at({ type: "gitKeyed", outcome: done(marks) });
    expect(s.gitKey).toMatchObject({ pub: marks.pub, path: marks.path, ...want });
    expect(s.steps.git.state).toBe("asking");
    expect(s.steps.git.say).toContain(say);
  });

  it.each([
    ["no public key after a failed ssh-keygen", { type: "gitKeyed", outcome: done({ path: "/h/.ssh/id_ed25519", pub: "", fp: "" }) }, "The host gave no usable git key (ssh-keygen may have failed there)."],
    ["a refused step", { type: "gitKeyed", outcome: { refused: "Connection closed by 127.0.0.1." } }, "Connection closed by 127.0.0.1."],
    ["a step that failed on the host", { type: "gitKeyed", outcome: { ...done({}, false), say: "The step ran out of time (1 minute)." } }, "The step ran out of time (1 minute)."],
  ] as [string, SetupEvent, string][])("%s fails the step with its reason and keeps no key", (_, e, say) => {
    const s = at(e);
    expect(s.gitKey).toBeNull();
    expect(s.steps.git).toMatchObject({ state: "failed", say });
    expect(gitKeyOf({ ok: true, say: "", version: null, marks: { path: "/p" }, detail: "" })).toBeNull();
  });
});

describe("host names and the registry", () => {
  it.each([
    ["build-1.example.org", "build-1"],
    ["127.0.0.1", "127"],
    ["-x", "x"],
    ["a b", "a-b"],
  ])("%s gets the alias %s", (host, alias) => expect(aliasFor(host)).toBe(alias));

  it("adds hosts without moving the default, and gives it back to this computer when its host goes", () => {
    const one = withHost({ hosts: [], default: "local" }, "box", "Box");
    expect(one).toMatchObject({ default: "local", hosts: [{ alias: "box", label: "Box" }] });
    const two = withHost(withHost({ ...one, default: "box" }, "gpu", "GPU"), "box", "Box 2");
    expect(two.hosts).toEqual([{ alias: "box", label: "Box 2" }, { alias: "gpu", label: "GPU" }]);
    expect(two.default).toBe("box");
    expect(withoutHost(two, "gpu")).toMatchObject({ default: "box", hosts: [{ alias: "box" }] });
    expect(withoutHost(two, "box")).toMatchObject({ default: "local", hosts: [{ alias: "gpu" }] });
  });
});
