// Small answers of this computer shown beside the settings they concern:
// whether Corvex enforces role rights, whether builds can be shared, and
// where a missing agent is installed from.

export function rightsView(answer: unknown): { ok: boolean | null; sentence: string } {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const why = typeof a.why === "string" && a.why.trim() ? a.why.trim() : "";
  if (a.known !== true) return { ok: null, sentence: why || "Whether Corvex enforces role rights on this computer is not known." };
  if (a.ok === true) return { ok: true, sentence: why || "Corvex on this computer enforces role rights." };
  return { ok: false, sentence: why || "Corvex on this computer does not enforce role rights; sessions with a role will be refused." };
}

// Without the companion on this computer nothing checks role rights here:
// the person never asked for it, so that is a note, not an error.
export function rightsWithoutCompanion(view: { ok: boolean | null; sentence: string }, companion: string): { ok: boolean | null; sentence: string } {
  if (companion !== "missing" || view.ok !== false) return view;
  return { ok: null, sentence: "Corvex isn't installed on this computer: role rights are checked by Corvex, so they hold here once it is installed." };
}

export const SCCACHE_HINT = "Install sccache to share builds between worktrees.";

// The hint under "Share builds between worktrees": none while sccache is found.
export function shareBuildsHint(answer: unknown): string {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  if (a.found === true) return "";
  return typeof a.hint === "string" && a.hint.trim() ? a.hint.trim() : SCCACHE_HINT;
}

// The switch as it stands: without sccache nothing is shared, whatever the
// setting says, so it is shown off and cannot be turned on; the setting is
// kept and counts again once sccache is found. `hint` is shareBuildsHint's
// answer (undefined while it is read).
export function shareBuildsShown(setting: boolean, hint: string | undefined): { checked: boolean; disabled: boolean; note: string } {
  if (!hint) return { checked: setting, disabled: false, note: "" };
  return { checked: false, disabled: true, note: `Builds are not shared: sccache was not found on this computer. ${hint}` };
}

// The install pages the app may open, one per agent.
export const INSTALL_PAGES: Record<string, string> = {
  claude: "https://docs.anthropic.com/en/docs/claude-code/setup",
  codex: "https://developers.openai.com/codex/cli",
  copilot: "https://github.com/features/copilot/cli",
  gemini: "https://github.com/google-gemini/gemini-cli",
  cursor: "https://cursor.com/cli",
  opencode: "https://opencode.ai",
  goose: "https://block.github.io/goose/",
  qwen: "https://github.com/QwenLM/qwen-code",
  droid: "https://factory.ai",
};

export function installLinks(agents: readonly { id: string; name: string; installed: boolean }[]): { id: string; name: string; url: string | null }[] {
  return agents.filter((a) => !a.installed).map((a) => ({ id: a.id, name: a.name, url: INSTALL_PAGES[a.id] ?? null }));
}
