import { afterEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../../bridge";
import { RecordingBridge } from "../../bridge/recording";
import { busDispatch } from "../stores";
import { TeamChat } from "./TeamChat";

const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(what: () => unknown, label: string) {
  for (let i = 0; i < 200; i++) {
    if (what()) return;
    await flush();
  }
  throw new Error(`never shown: ${label}`);
}

let dispose: (() => void) | undefined;
afterEach(() => {
  vi.useRealTimers();
  busDispatch({ type: "channel", doc: { live: false, types: [] } });
  dispose?.();
  document.body.innerHTML = "";
  setNative(undefined);
});

function show(offered: unknown) {
  const b = new RecordingBridge()
    .on("team_chat_offered", offered)
    .on("members_list", { ok: true, available: true, members: [] })
    .on("team_chat_get", (a: { kind: string }) =>
      a.kind === "chat.channels" ? { ok: true, doc: { channels: [{ id: "c1", name: "general" }] } } : { ok: true, doc: { messages: [{ id: "m1", author_name: "Pat", body: "Morning" }] } },
    );
  setNative(b);
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <TeamChat />, root);
  return { b, root };
}

test.each([
  ["a service without chat routes", { ok: true, routes: [{ kind: "bus.list", method: "GET" }] }, "The Corvex on this computer offers no team chat."],
  ["no service", { ok: false, routes: [] }, "The Corvex on this computer has no team chat: its service is not running here."],
])("%s: the view says so and reads nothing of the chat", async (_, offered, sentence) => {
  const { b, root } = show(offered);
  await until(() => root.querySelector("[data-testid=chat-none]"), "the sentence");
  expect(root.querySelector("[data-testid=chat-none]")!.textContent).toBe(sentence);
  expect(b.callsOf("team_chat_get")).toEqual([]);
  expect(root.querySelector("input[aria-label='Team message']")).toBeNull();
});

test("only the offered parts: channels and messages, no posting, no read marks, no replies", async () => {
  const { b, root } = show({ ok: true, routes: [{ kind: "chat.channels", method: "GET" }, { kind: "chat.messages", method: "GET" }] });
  await until(() => root.querySelector(".team-chat-msg"), "the messages");
  expect(root.querySelector(".team-chat-channels")!.textContent).toContain("# general");
  expect(root.querySelector(".team-chat-msg")!.textContent).toContain("Morning");
  expect(root.querySelector("input[aria-label='Team message']")).toBeNull();
  expect(root.querySelector("[data-testid=dm-new]")).toBeNull();
  expect(root.querySelector("[data-testid=chat-mentions]")).toBeNull();
  expect(root.querySelector("[data-testid=chat-replies-open]")).toBeNull();
  expect(b.callsOf("team_chat_get").map((c) => (c as { kind: string }).kind).sort()).toEqual(["chat.channels", "chat.messages"]);
  expect(b.callsOf("team_chat_post")).toEqual([]);
});

// While the service's channel is live, a "not running" came from a look-up
// still under way elsewhere in the app: the view asks again, spaced out,
// and stops once the offer is had.
test.each([
  ["the third ask finds the service", 2, true],
  ["the service never answers: five more asks, then it stops", Infinity, false],
])("a live channel with no offer yet: %s", async (_, misses, shown) => {
  vi.useFakeTimers();
  busDispatch({ type: "channel", doc: { live: true, types: ["message"] } });
  let asked = 0;
  const { b, root } = show(() => (asked++ < misses ? { ok: false, routes: [] } : { ok: true, routes: [{ kind: "chat.channels", method: "GET" }] }));
  await vi.advanceTimersByTimeAsync(60_000);
  expect(root.querySelector(".team-chat-channels")?.textContent?.includes("# general") ?? false).toBe(shown);
  expect(root.querySelector("[data-testid=chat-none]") === null).toBe(shown);
  expect(b.callsOf("team_chat_offered").length).toBe(shown ? 3 : 6);
});

test("a channel that is not live takes a \"not running\" as it is", async () => {
  vi.useFakeTimers();
  const { b, root } = show({ ok: false, routes: [] });
  await vi.advanceTimersByTimeAsync(60_000);
  expect(root.querySelector("[data-testid=chat-none]")).not.toBeNull();
  expect(b.callsOf("team_chat_offered").length).toBe(1);
});
