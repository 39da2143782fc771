// What Claude Code's "Always allow" grants: the permission suggestions of its
// question, sent back as they came when the person picks it. Each becomes one
// line the card shows (the rule's tool and text, where it is saved, the mode
// it switches to), so the person reads what the answer changes before giving
// it. A switch to bypassing permissions lets every tool run unasked; the card
// asks about it on its own.

export interface GrantLine {
  text: string; // the line, the agent's own texts shown through the shown-text rule by the card
  bypass: boolean; // switches the conversation to bypassing permissions
}

const WHERE: Record<string, string> = {
  session: "for this conversation only",
  localSettings: "saved in this folder's local settings (.claude/settings.local.json)",
  projectSettings: "saved in the project's settings (.claude/settings.json)",
  userSettings: "saved in your own settings for every folder (~/.claude/settings.json)",
  cliArg: "for this run of Claude Code",
};

const MODES: Record<string, string> = {
  default: "asking as usual",
  acceptEdits: "accepting file edits without asking",
  plan: "planning only",
  bypassPermissions: "bypassing permissions: every tool runs without asking",
  dontAsk: "refusing whatever it would have asked about",
  auto: "deciding itself what runs without asking",
};

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const where = (d: unknown): string => WHERE[str(d)] ?? (str(d) ? `saved in ${str(d)}` : "where Claude Code chooses");

function rule(r: unknown): string {
  const o = r && typeof r === "object" ? (r as Record<string, unknown>) : {};
  const tool = str(o.toolName) || "a tool it does not name";
  const content = str(o.ruleContent);
  return content ? `${tool} “${content}”` : `every use of ${tool}`;
}

const VERB: Record<string, string> = { allow: "Allow", deny: "Deny", ask: "Ask first about" };

// The lines of one question's suggestions, in their order; an entry of a kind
// this page does not know is shown as it came.
export function grantLines(suggestions: unknown): GrantLine[] {
  if (!Array.isArray(suggestions)) return [];
  return suggestions.map((s): GrantLine => {
    const o = s && typeof s === "object" ? (s as Record<string, unknown>) : {};
    const type = str(o.type);
    const rules = Array.isArray(o.rules) ? o.rules.map(rule).join(", ") : "";
    const dirs = Array.isArray(o.directories) ? o.directories.map(str).filter(Boolean).join(", ") : "";
    // A suggestion may come without its rules or its verb: the line then
    // says what is not named rather than leaving a gap.
    const verb = VERB[str(o.behavior)] ?? str(o.behavior);
    const ruled = rules ? `${verb || "A rule for"} ${rules}` : verb ? `${verb}: a rule it does not name` : "A rule it does not name";
    switch (type) {
      case "addRules":
        return { text: `${ruled}, ${where(o.destination)}`, bypass: false };
      case "replaceRules":
        return { text: `Replace the rules with: ${ruled}, ${where(o.destination)}`, bypass: false };
      case "removeRules":
        return { text: `Remove ${rules ? `the rules ${rules}` : "rules it does not name"}, ${where(o.destination)}`, bypass: false };
      case "setMode": {
        const mode = str(o.mode);
        return { text: `Switch to ${MODES[mode] ?? mode}, ${where(o.destination)}`, bypass: mode === "bypassPermissions" };
      }
      case "addDirectories":
        return { text: `Let it work in ${dirs || "folders it does not name"}, ${where(o.destination)}`, bypass: false };
      case "removeDirectories":
        return { text: `Stop it working in ${dirs || "folders it does not name"}, ${where(o.destination)}`, bypass: false };
      default:
        return { text: JSON.stringify(s) ?? String(s), bypass: false };
    }
  });
}

