import { afterEach, describe, expect, it, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import type { Suggestions } from "../bridge/commands/hosts";
import { RecordingBridge } from "../bridge/recording";
import { removeSession, sessions, upsertSession, type Session } from "../state/sessions";
import { HostActions } from "./HostActions";
import { cloneDest, cloneDestProblem, hostTerminals, knownMachines } from "./hostActions";

const session = (id: string, more: Partial<Session> = {}): Session => ({ id, kind: "terminal", agent: "claude", title: id, cwd: "~/src/app", host: "box", state: "idle", createdAt: 0, ...more });

describe("host actions", () => {
  it.each([
    ["git@example.org:team/app.git", "~/src/app"],
    ["https://example.org/team/app/", "~/src/app"],
    ["ssh://git@example.org:2222/srv/Lib.GIT", "~/src/Lib"],
    ["app", "~/src/app"],
    ["https://example.org/.git", ""],
    ["", ""],
  ])("%s clones into %s unless another folder is named", (url, dest) => expect(cloneDest(url)).toBe(dest));

  it.each([
    ["~/src/app", null],
    ["~/src/team/app", null],
    ["", "Name the folder on the host, under ~/src."],
    ["~/src", "The folder must lie under ~/src on the host."],
    ["~/src/", "The folder must lie under ~/src on the host."],
    ["~/srcx/app", "The folder must lie under ~/src on the host."],
    ["~/src/../etc", "The folder must lie under ~/src on the host."],
    ["/etc/app", "The folder must lie under ~/src on the host."],
  ])("the folder %j is %s", (dest, problem) => expect(cloneDestProblem(dest)).toBe(problem));

  test("known machines leave out the hosts already added and patterns, and fill the form with what ssh can reach", () => {
    const sg: Suggestions = {
      ssh: { hosts: [{ alias: "box" }, { alias: "build" }, { alias: "*.corp" }], skipped: [] },
      tailscale: {
        state: "running",
        peers: [
          { name: "laptop", dns: "laptop.tail1.ts.net.", ip: "100.64.0.2", online: false },
          { name: "pi", ip: "100.64.0.3", online: true },
          { name: "bare", online: true },
          { name: "box", dns: "box.tail1.ts.net", online: true },
        ],
      },
    };
    expect(knownMachines(sg, { hosts: [{ alias: "box", label: "box" } as never], default: "local" })).toEqual([
      { name: "build", target: "build", where: "in ~/.ssh/config", offline: false },
      { name: "laptop", target: "laptop.tail1.ts.net", where: "on your network as laptop.tail1.ts.net", offline: true },
      { name: "pi", target: "100.64.0.3", where: "on your network as 100.64.0.3", offline: false },
      { name: "bare", target: "bare", where: "on your network", offline: false },
    ]);
  });

  test("only the host's live terminal sessions can be reached", () => {
    const list = [
      session("t1"),
      session("t2", { host: "other" }),
      session("t3", { host: undefined }),
      session("c1", { kind: "claude-stream" }),
      session("t4", { state: "ended" }),
      session("t5", { state: "working" }),
    ];
    expect(hostTerminals(list, "box").map((s) => s.id)).toEqual(["t1", "t5"]);
  });
});

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  for (const s of [...sessions.list]) removeSession(s.id);
  setNative(undefined);
});

function show() {
  const root = document.createElement("div");
  document.body.append(root);
  let disconnected = 0;
  dispose = render(() => <HostActions alias="box" onDisconnected={() => disconnected++} />, root);
  const $ = (sel: string) => root.querySelector(sel) as HTMLElement | null;
  return {
    disconnected: () => disconnected,
    $,
    click: (sel: string) => ($(sel) as HTMLButtonElement).click(),
    type: (sel: string, v: string) => {
      const i = $(sel) as HTMLInputElement;
      i.value = v;
      i.dispatchEvent(new InputEvent("input", { bubbles: true }));
    },
    said: async () => {
      for (let i = 0; i < 100 && !$("[data-test=host-say]"); i++) await new Promise((r) => setTimeout(r, 0));
      const el = $("[data-test=host-say]");
      return el ? { text: el.textContent, error: el.classList.contains("error") } : null;
    },
    submit: () => ($("[data-test=clone-form]") as HTMLFormElement).requestSubmit(),
  };
}

describe("a host card's actions", () => {
  test("Disconnect reaches the host's alias and says so; a refusal is said as its sentence", async () => {
    const b = new RecordingBridge();
    setNative(b);
    const v = show();
    v.click("[data-test=disconnect-host]");
    expect(await v.said()).toEqual({ text: expect.stringContaining("Disconnected from box"), error: false });
    expect(b.callsOf("remote_disconnect")).toEqual([{ alias: "box" }]);
    expect(v.disconnected()).toBe(1);

    b.refuse("remote_disconnect", "The app is closing.");
    v.click("[data-test=disconnect-host]");
    for (let i = 0; i < 100 && !v.$("[data-test=host-say].error"); i++) await new Promise((r) => setTimeout(r, 0));
    expect(v.$("[data-test=host-say]")?.textContent).toBe("The app is closing.");
    expect(v.disconnected()).toBe(1);
  });

  test("a clone goes to the folder its URL names, or the one typed, and shows its path or the access sentence", async () => {
    const access = "box has no access to git@example.org:team/app.git. Add a deploy key or a credential for the remote's own git (in a shell on box), then clone again. This computer's keys are never copied. (Permission denied)";
    const b = new RecordingBridge().on("remote_clone", (a: { dest: string }) => {
      if (a.dest === "~/src/app") throw access;
      return a.dest.replace("~", "/home/me");
    });
    setNative(b);
    const v = show();
    v.click("[data-test=clone-open]");
    v.type("[data-test=clone-url]", "git@example.org:team/app.git");
    expect((v.$("[data-test=clone-dest]") as HTMLInputElement).value).toBe("~/src/app");
    v.submit();
    expect(await v.said()).toEqual({ text: access, error: true });

    v.type("[data-test=clone-dest]", "~/src/team/app");
    v.submit();
    for (let i = 0; i < 100 && v.$("[data-test=host-say]")?.classList.contains("error"); i++) await new Promise((r) => setTimeout(r, 0));
    expect(await v.said()).toEqual({ text: "Cloned onto box at /home/me/src/team/app.", error: false });
    expect(b.callsOf("remote_clone")).toEqual([
      { alias: "box", url: "git@example.org:team/app.git", dest: "~/src/app" },
      { alias: "box", url: "git@example.org:team/app.git", dest: "~/src/team/app" },
    ]);

    // A folder outside ~/src never reaches the host.
    v.type("[data-test=clone-dest]", "/etc");
    v.submit();
    for (let i = 0; i < 100 && !v.$("[data-test=host-say].error"); i++) await new Promise((r) => setTimeout(r, 0));
    expect(v.$("[data-test=host-say]")?.textContent).toBe("The folder must lie under ~/src on the host.");
    expect(b.callsOf("remote_clone")).toHaveLength(2);
  });

  test.each([
    [true, "Build had stopped changing, so Escape was sent to it."],
    [false, "Build is still changing its screen, so nothing was sent."],
  ])("Interrupt if frozen answering %s says %s", async (sent, sentence) => {
    const b = new RecordingBridge().on("remote_interrupt_if_frozen", sent);
    setNative(b);
    upsertSession(session("s1", { title: "Build" }));
    const v = show();
    v.click("[data-session=s1] [data-test=interrupt-frozen]");
    expect(await v.said()).toEqual({ text: sentence, error: false });
    expect(b.callsOf("remote_interrupt_if_frozen")).toEqual([{ host: "box", id: "s1" }]);
  });

  test("Press Enter reaches the session on its host; a gone session's refusal is said", async () => {
    const b = new RecordingBridge().on("remote_enter", (a: { id: string }) => {
      if (a.id === "gone") throw "can't find session: =cloud-gone:";
      return null;
    });
    setNative(b);
    upsertSession(session("s1", { title: "Build" }));
    upsertSession(session("gone", { title: "Old" }));
    upsertSession(session("elsewhere", { host: "other" }));
    const v = show();
    expect(v.$("[data-session=elsewhere]")).toBeNull();
    v.click("[data-session=s1] [data-test=press-enter]");
    expect(await v.said()).toEqual({ text: "Pressed Enter in Build.", error: false });
    v.click("[data-session=gone] [data-test=press-enter]");
    for (let i = 0; i < 100 && !v.$("[data-test=host-say].error"); i++) await new Promise((r) => setTimeout(r, 0));
    expect(v.$("[data-test=host-say]")?.textContent).toBe("can't find session: =cloud-gone:");
    expect(b.callsOf("remote_enter")).toEqual([
      { host: "box", id: "s1" },
      { host: "box", id: "gone" },
    ]);
  });
});
