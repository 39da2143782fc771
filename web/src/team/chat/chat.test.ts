import { expect, test } from "vitest";
import { chatMessages, chatOffer, chatRefusal, mentionsIn, postBody, readMark } from "./chat";

const routes = (...kinds: unknown[]) => ({ ok: true, routes: kinds.map((kind) => ({ kind, method: "GET" })) });

test.each([
  ["no service", { ok: false, routes: [] }, { none: true, channels: false, post: false }],
  ["a service with no chat route", routes("bus.list"), { none: true, channels: false }],
  ["channels and messages only", routes("chat.channels", "chat.messages"), { none: false, channels: true, messages: true, mentions: false, replies: false, dm: false, read: false, post: false }],
  ["posting needs both signing routes", routes("chat.channels", "chat.prepare"), { channels: true, post: false }],
  ["everything", routes("chat.channels", "chat.messages", "chat.mentions", "chat.replies", "chat.dm", "chat.read", "chat.prepare", "chat.post"), { none: false, mentions: true, replies: true, dm: true, read: true, post: true }],
  ["kinds that only look alike", routes("Chat.channels", "chat.channels2", 7), { none: true, channels: false }],
])("what is offered: %s", (_, doc, want) => {
  expect(chatOffer(doc)).toMatchObject(want);
});

test("before the service answers nothing is offered and nothing is said", () => {
  expect(chatOffer(undefined)).toMatchObject({ answered: false, none: true });
});

test("messages read from the service's documents, authors named by the team", () => {
  const names = new Map([["u-pat", "Pat Lee"]]);
  const doc = {
    messages: [
      { id: "m1", author_id: "u-pat", body: "Morning", created_at: "2026-12-19T09:00:00Z", reply_count: 2, mentions: ["u-sam", { id: "u-kim" }] },
      { message_id: "m2", author_name: "Sam", text: "Hi", parent_id: "m1", channel_id: "c9" },
      "not a message",
    ],
  };
  expect(chatMessages(doc, names)).toEqual([
    { id: "m1", author: "Pat Lee", body: "Morning", at: "2026-12-19T09:00:00Z", channel: null, parent: null, replies: 2, mentions: ["u-sam", "u-kim"] },
    { id: "m2", author: "Sam", body: "Hi", at: "", channel: "c9", parent: "m1", replies: 0, mentions: [] },
  ]);
  // A mention as the service may wrap it: the message inside, its channel beside it.
  expect(chatMessages({ mentions: [{ channel_id: "c1", message: { id: "m3", author_name: "Pat", body: "@Sam look" } }] })[0]).toMatchObject({ id: "m3", channel: "c1", body: "@Sam look" });
  expect(chatMessages(null)).toEqual([]);
});

const team = [
  { id: "pat", name: "Pat" },
  { id: "patlee", name: "Pat Lee" },
  { id: "sam", name: "Sam Roe" },
];

test.each([
  ["no mention", "Morning all", []],
  ["one person by full name", "@Sam Roe can you look", ["sam"]],
  ["letter case does not matter", "@sam roe: look", ["sam"]],
  ["the longer name wins", "@Pat Lee and @Pat", ["patlee", "pat"]],
  ["a name followed by more letters is not that name", "@Patrick", []],
  ["each person once, in order named", "@Sam Roe @Pat @Sam Roe", ["sam", "pat"]],
  ["an address is not a mention", "mail pat@example.org", []],
])("mentions in a draft: %s", (_, draft, want) => {
  expect(mentionsIn(draft, team)).toEqual(want);
});

test("a post carries mentions and the replied-to message only when there are any", () => {
  expect(postBody("c1", "hi", [], null)).toEqual({ channel: "c1", body: "hi" });
  expect(postBody("c1", "@Sam hi", ["sam"], "m1")).toEqual({ channel: "c1", body: "@Sam hi", mentions: ["sam"], parent_id: "m1" });
});

test("a read mark names only what was not marked yet", () => {
  const shown = chatMessages({ messages: [{ id: "m1" }, { id: "m2" }, { body: "no id" }, { id: "m2" }] });
  expect(readMark("c1", shown, new Set())).toEqual({ channel_id: "c1", message_ids: ["m1", "m2"] });
  expect(readMark("c1", shown, new Set(["m1"]))).toEqual({ channel_id: "c1", message_ids: ["m2"] });
  expect(readMark("c1", shown, new Set(["m1", "m2"]))).toBeNull();
});

test("a refusal reads as its sentence", () => {
  expect(chatRefusal({ ok: true, doc: {} })).toBeNull();
  expect(chatRefusal({ ok: false, code: "not_offered" })).toBe("Your Corvex does not offer team chat here.");
  const unsure = "Corvex did not answer (the Corvex service answered 500). It may have been posted; look before you send it again.";
  expect(chatRefusal({ ok: false, code: "unknown", error: unsure })).toBe(unsure);
  expect(chatRefusal({ ok: false, code: "forbidden", error: "" })).toBe("Refused (forbidden).");
});
