// "Always allow" on Claude Code's card says what it grants: the suggestions
// as Claude Code 2.1.328 sends them (a rule for an MCP tool and for Bash in
// the folder's local settings, a mode for edits and a folder for this
// conversation), read one line each; a switch to bypassing permissions is
// confirmed on its own before the answer goes.
import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { ConfirmHost } from "../ui/dialog";
import { grantLines } from "./grants";
import { suggestionsOf } from "../state/conversation";
import { Item, type ItemContext } from "./Items";
import { newChat } from "../state/conversation";

const LOCAL = "saved in this folder's local settings (.claude/settings.local.json)";

describe("what Always allow grants", () => {
  it.each([
    [
      "an MCP tool",
      { type: "addRules", rules: [{ toolName: "mcp__cloud__cloud_close_session" }], behavior: "allow", destination: "localSettings" },
      { text: `Allow every use of mcp__cloud__cloud_close_session, ${LOCAL}`, bypass: false },
    ],
    [
      "commands",
      { type: "addRules", rules: [{ toolName: "Bash", ruleContent: "rm -rf build" }, { toolName: "Bash", ruleContent: "npm test *" }], behavior: "allow", destination: "localSettings" },
      { text: `Allow Bash “rm -rf build”, Bash “npm test *”, ${LOCAL}`, bypass: false },
    ],
    [
      "every tool, everywhere",
      { type: "replaceRules", rules: [{ toolName: "Bash" }], behavior: "allow", destination: "userSettings" },
      { text: "Replace the rules with: Allow every use of Bash, saved in your own settings for every folder (~/.claude/settings.json)", bypass: false },
    ],
    ["edits", { type: "setMode", mode: "acceptEdits", destination: "session" }, { text: "Switch to accepting file edits without asking, for this conversation only", bypass: false }],
    [
      "bypassing",
      { type: "setMode", mode: "bypassPermissions", destination: "session" },
      { text: "Switch to bypassing permissions: every tool runs without asking, for this conversation only", bypass: true },
    ],
    ["a folder", { type: "addDirectories", directories: ["/tmp/x"], destination: "session" }, { text: "Let it work in /tmp/x, for this conversation only", bypass: false }],
    // Sent bare: each line still reads as a sentence, with nothing left blank.
    ["a rule with nothing named", { type: "addRules" }, { text: "A rule it does not name, where Claude Code chooses", bypass: false }],
    ["a verb without its rules", { type: "addRules", behavior: "deny", destination: "session" }, { text: "Deny: a rule it does not name, for this conversation only", bypass: false }],
    ["rules without their verb", { type: "addRules", rules: [{ toolName: "Read" }] }, { text: "A rule for every use of Read, where Claude Code chooses", bypass: false }],
    ["rules to remove, unnamed", { type: "removeRules", destination: "session" }, { text: "Remove rules it does not name, for this conversation only", bypass: false }],
    ["folders, unnamed", { type: "addDirectories", directories: [], destination: "session" }, { text: "Let it work in folders it does not name, for this conversation only", bypass: false }],
    ["a kind it does not know", { type: "grantAll", destination: "session" }, { text: '{"type":"grantAll","destination":"session"}', bypass: false }],
  ])("%s", (_what, suggestion, line) => {
    expect(grantLines([suggestion])).toEqual([line]);
  });

  it("takes the suggestions from Claude Code's control request, none when empty", () => {
    const s = [{ type: "setMode", mode: "plan", destination: "session" }];
    expect(suggestionsOf({ type: "control_request", request: { permission_suggestions: s } })).toEqual(s);
    expect(suggestionsOf({ request: { permission_suggestions: [] } })).toBeUndefined();
    expect(suggestionsOf({ toolCall: {} })).toBeUndefined();
  });
});

describe("the card's Always allow", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    setNative(undefined);
  });
  const OPTIONS = [
    { id: "allow", label: "Allow", kind: "allow_once" },
    { id: "always", label: "Always allow", kind: "allow_always" },
    { id: "deny", label: "Deny", kind: "reject_once" },
  ];
  const ctx = (): ItemContext => ({ chat: newChat("s1", "claude", "claude"), cwd: () => "/r", host: () => undefined });
  const draw = (suggestions: unknown[]) => {
    const root = document.createElement("div");
    document.body.append(root);
    render(
      () => (
        <>
          <Item item={{ kind: "permission", n: 1, requestId: "r1", tool: "Bash", detail: "ls", input: { command: "ls" }, options: OPTIONS, state: "open", suggestions }} ctx={ctx()} />
          <ConfirmHost />
        </>
      ),
      root,
    );
    return root;
  };
  const button = (label: string) => Array.from(document.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === label)!;
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("shows each grant and answers at once when none bypasses", async () => {
    const bridge = new RecordingBridge().on("agent_respond", null);
    setNative(bridge);
    const el = draw([{ type: "addRules", rules: [{ toolName: "Bash", ruleContent: "ls *" }], behavior: "allow", destination: "localSettings" }]);
    expect(Array.from(el.querySelectorAll("[data-testid=always-grants] li"), (li) => li.textContent)).toEqual([`Allow Bash “ls *”, ${LOCAL}`]);
    button("Always allow").click();
    await settle();
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(bridge.callsOf("agent_respond")).toEqual([expect.objectContaining({ id: "s1", requestId: "r1", optionId: "always" })]);
  });

  it("asks on its own before switching to bypassing permissions, and sends nothing when told no", async () => {
    const bridge = new RecordingBridge().on("agent_respond", null);
    setNative(bridge);
    const el = draw([
      { type: "addRules", rules: [{ toolName: "Bash" }], behavior: "allow", destination: "localSettings" },
      { type: "setMode", mode: "bypassPermissions", destination: "session" },
    ]);
    expect(el.querySelectorAll("[data-testid=always-grants] li[data-bypass=yes]")).toHaveLength(1);
    button("Always allow").click();
    await settle();
    expect(document.querySelector("[role=dialog] h2")!.textContent).toBe("Switch to bypassing permissions?");
    button("Cancel").click();
    await settle();
    expect(bridge.callsOf("agent_respond")).toEqual([]);
    button("Always allow").click();
    await settle();
    button("Switch and allow").click();
    await settle();
    expect(bridge.callsOf("agent_respond")).toEqual([expect.objectContaining({ optionId: "always" })]);
  });
});
