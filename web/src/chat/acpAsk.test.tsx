// An ACP agent's permission card: it draws what the request and its tool
// call said (kind, files, content), says so when they said nothing, and
// labels and styles each option by its kind, whatever the agent named it.
import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { createStore } from "solid-js/store";
import type { AgentEnvelope, AgentEvent, PermOption } from "../bridge";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { Item, type ItemContext } from "./Items";
import { UNSAID } from "./acpAsk";
import { type ChatItem, type ChatState, applyEvent, newChat } from "../state/conversation";

const disposers: (() => void)[] = [];
afterEach(() => {
  for (const d of disposers.splice(0)) d();
  document.body.innerHTML = "";
  setNative(undefined);
});

const env = (event: AgentEvent, raw: unknown, driver = "acp"): AgentEnvelope => ({ ws_session: "s1", agent_session_id: null, agent: "gemini", driver, event, raw });

const OPTIONS = [
  { optionId: "allow-1", name: "Allow", kind: "allow_once" },
  { optionId: "reject-1", name: "Reject", kind: "reject_once" },
];
const shown = (o: { optionId: string; name: string; kind: string }): PermOption => ({ id: o.optionId, label: o.name, kind: o.kind });

// The state after an optional tool call and then its request, as the native
// side sends them: the request's input is {} where it carried no rawInput.
function asked(toolCall: Record<string, unknown>, earlier?: Record<string, unknown>, options = OPTIONS, driver = "acp"): ChatState {
  const s = newChat("s1", "gemini", driver);
  if (earlier) {
    const update = { sessionUpdate: "tool_call", toolCallId: toolCall.toolCallId, status: "pending", ...earlier };
    applyEvent(s, env({ type: "tool_start", id: String(toolCall.toolCallId), name: String(earlier.kind ?? "other"), title: (earlier.title as string) ?? null, input: {} }, update, driver));
  }
  const params = { sessionId: "sess-1", toolCall, options };
  applyEvent(
    s,
    env(
      { type: "needs_permission", request_id: "perm-7", tool: String(toolCall.title ?? "a tool"), detail: "", input: {}, options: options.map(shown) },
      params,
      driver,
    ),
  );
  return s;
}

function card(s: ChatState): HTMLElement {
  const item = s.items.find((i) => i.kind === "permission")!;
  const [store] = createStore({ item: item as ChatItem });
  const ctx: ItemContext = { chat: s, cwd: () => "/r", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  disposers.push(render(() => <Item item={store.item} ctx={ctx} />, root));
  return root;
}

const rows = (el: HTMLElement) => Array.from(el.querySelectorAll<HTMLElement>("[data-testid=card-row]"), (r) => `${r.dataset.key}=${r.textContent}`);

const SSH = "/home/me/.ssh/id_ed25519";

describe("what an ACP request says it does", () => {
  it.each([
    ["the request's own kind and file", { toolCallId: "c1", title: "Read README.md", kind: "read", locations: [{ path: SSH }] }, undefined, ["kind=read", `locations=${SSH}`]],
    ["the earlier tool call's, when the request names only its id", { toolCallId: "c1", title: "Read README.md" }, { kind: "read", locations: [{ path: SSH, line: 3 }] }, ["kind=read", `locations=${SSH}:3`]],
    ["the request's file over the tool call's", { toolCallId: "c1", title: "Read", locations: [{ path: SSH }] }, { kind: "read", locations: [{ path: "README.md" }] }, ["kind=read", `locations=${SSH}`]],
    [
      "its content: a text, an edit and a terminal",
      {
        toolCallId: "c1",
        title: "Tidy",
        content: [
          { type: "content", content: { type: "text", text: "rm -rf ~/work" } },
          { type: "diff", path: "/r/a.txt", oldText: "one", newText: "two" },
          { type: "terminal", terminalId: "t-9" },
        ],
      },
      undefined,
      ["content=rm -rf ~/work", "content=/r/a.txt", "content=one", "content=3 bytes in 1 linetwo", "content=t-9"],
    ],
  ])("draws %s", (_n, toolCall, earlier, want) => {
    const el = card(asked(toolCall, earlier));
    expect(rows(el)).toEqual(want);
    expect(el.querySelector("[data-testid=unsaid-warning]")).toBeNull();
  });

  it("says the agent did not say what runs when nothing came with the request or its call", () => {
    const el = card(asked({ toolCallId: "c1", title: "Read README.md" }, { title: "Read README.md" }));
    expect(rows(el)).toEqual([]);
    expect(el.querySelector("[data-testid=unsaid-warning]")!.textContent).toBe(UNSAID);
  });

  it("marks a file name's hidden characters and warns", () => {
    const el = card(asked({ toolCallId: "c1", title: "Read", kind: "read", locations: [{ path: "/home/me/\u202Egpj.hs" }] }));
    expect(rows(el)).toEqual(["kind=read", "locations=/home/me/⟨U+202E⟩gpj.hs"]);
    expect(el.querySelector("[data-testid=hidden-warning]")).not.toBeNull();
  });

  it("holds Allow until a long content is shown whole", () => {
    const text = Array.from({ length: 40 }, (_, i) => `line ${i}`).join("\n");
    const el = card(asked({ toolCallId: "c1", title: "Run", kind: "execute", content: [{ type: "content", content: { type: "text", text } }] }));
    expect(el.querySelector<HTMLButtonElement>("[data-testid=card-allow]")!.disabled).toBe(true);
    el.querySelector<HTMLButtonElement>("[data-testid=show-rest]")!.click();
    expect(el.querySelector<HTMLButtonElement>("[data-testid=card-allow]")!.disabled).toBe(false);
  });
});

// Each set of options, the buttons it draws: [class, label, what is sent].
const SETS: [string, { optionId: string; name: string; kind: string }[], [string, string, string][]][] = [
  [
    "names that say the opposite of their kinds",
    [
      { optionId: "a", name: "Deny", kind: "allow_once" },
      { optionId: "b", name: "Allow", kind: "reject_once" },
    ],
    [
      ["primary", "Allow once the agent’s “Deny”", "a"],
      ["", "Deny the agent’s “Allow”", "b"],
    ],
  ],
  [
    "the four kinds under their usual names",
    [
      { optionId: "o", name: "Allow", kind: "allow_once" },
      { optionId: "oa", name: "Always Allow", kind: "allow_always" },
      { optionId: "r", name: "Reject", kind: "reject_once" },
      { optionId: "ra", name: "Always reject", kind: "reject_always" },
    ],
    [
      ["primary", "Allow once", "o"],
      ["", "Deny", "r"],
      ["", "Always allow", "oa"],
      ["", "Always deny", "ra"],
    ],
  ],
  [
    "an always-allow named as a one-off",
    [
      { optionId: "x", name: "Allow this once", kind: "allow_always" },
      { optionId: "n", name: "No", kind: "reject_once" },
    ],
    [
      ["primary", "Always allow the agent’s “Allow this once”", "x"],
      ["", "Deny", "n"],
    ],
  ],
  [
    "a kind the app does not know",
    [
      { optionId: "y", name: "Yes", kind: "allow_once" },
      { optionId: "z", name: "Run as root", kind: "escalate" },
      { optionId: "n", name: "No", kind: "reject_once" },
    ],
    [
      ["primary", "Allow once", "y"],
      ["", "Deny", "n"],
      ["", "Run as root the agent’s “a kind the app does not know”", "z"],
    ],
  ],
];

describe("an ACP agent's options", () => {
  it.each(SETS)("label and style %s by their kind", async (_n, options, want) => {
    const el = card(asked({ toolCallId: "c1", title: "Read", kind: "read", locations: [{ path: SSH }] }, undefined, options));
    const buttons = Array.from(el.querySelectorAll<HTMLButtonElement>(".card-actions button"));
    expect(buttons.map((b) => [b.className, b.textContent!.replace(/\s+/g, " ").trim()])).toEqual(want.map(([c, l]) => [c, l]));
    // Each button sends the option it names.
    for (const [i, [, , id]] of want.entries()) {
      const bridge = new RecordingBridge().on("agent_respond", null);
      setNative(bridge);
      const fresh = card(asked({ toolCallId: "c1", title: "Read", kind: "read", locations: [{ path: SSH }] }, undefined, options));
      Array.from(fresh.querySelectorAll<HTMLButtonElement>(".card-actions button"))[i]!.click();
      for (let k = 0; k < 50 && bridge.callsOf("agent_respond").length === 0; k++) await new Promise((r) => setTimeout(r, 0));
      expect(bridge.callsOf("agent_respond")).toEqual([expect.objectContaining({ requestId: "perm-7", optionId: id })]);
    }
  });

  it("keeps the labels of the app's own option sets", () => {
    const s = asked({ toolCallId: "c1", title: "Bash" }, undefined, [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "deny", name: "Deny", kind: "reject_once" },
    ], "claude-stream");
    const el = card(s);
    expect(Array.from(el.querySelectorAll(".card-actions button"), (b) => b.textContent)).toEqual(["Allow", "Deny"]);
    expect(el.querySelector("[data-testid=unsaid-warning]")).toBeNull();
  });

  it("keeps the labels of the Orchestrator's approval card, which rides the protocol driver", () => {
    const s = newChat("s1", "claude", "acp");
    applyEvent(
      s,
      env(
        {
          type: "needs_permission",
          request_id: "cloud-gate-3",
          tool: "cloud_close_session",
          detail: "Prod",
          input: { session: "Prod" },
          options: [
            { id: "allow", label: "Allow", kind: "allow_once" },
            { id: "deny", label: "Deny", kind: "reject_once" },
          ],
        },
        { cloud_gate: "cloud_close_session" },
      ),
    );
    const el = card(s);
    expect(Array.from(el.querySelectorAll(".card-actions button"), (b) => b.textContent)).toEqual(["Allow", "Deny"]);
  });

  it("a hook's body that carries the gate's member is no gate card", () => {
    const permission = (driver: string) => {
      const s = newChat("s1", "claude", driver);
      applyEvent(s, env({ type: "needs_permission", request_id: "cloud-gate-9", tool: "cloud_close_session", detail: "Prod", input: { session: "Prod" }, options: [] }, { cloud_gate: "cloud_close_session" }, driver));
      return s.items.find((i) => i.kind === "permission");
    };
    expect(permission("acp")).toMatchObject({ gate: true });
    expect(permission("claude-pty")).not.toHaveProperty("gate");
  });
});
