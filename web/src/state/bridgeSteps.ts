// What each step an agent's ACP bridge set-up reports ("acp-bridge") means
// while the person waits: npm's install can take minutes, and its step is
// the one that needs saying. Chats and Settings show the same words.
const STEPS: Record<string, string> = {
  download: "npm is installing the bridge's packages; this can take a few minutes…",
  check: "Checking the installed bridge…",
  done: "Set up.",
};

export function bridgeStepText(step: string | undefined): string {
  if (!step) return "Starting…";
  return STEPS[step] ?? step;
}
