// What Settings › Tools and skills asks of the native side: the agents'
// tool servers (add, switch, test with the person's approval, remove with
// its undo) and skills. Each action settles: null once done, else the
// refusal's sentence for the place it was asked.
import { invoke, sentenceOf } from "../bridge";
import type { McpOutcome, McpWhere } from "../bridge/commands/plugins";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";

export const readPlugins = () => invoke("plugins_read", {});

// Removals whose undo time has passed are made for good.
export const settleRemovals = () => void invoke("plugins_mcp_settle").catch(() => null);

async function done(run: () => Promise<unknown>): Promise<string | null> {
  try {
    await run();
    return null;
  } catch (e) {
    return sentenceOf(e);
  }
}

export const chooseSkillFolder = async (): Promise<{ path: string | null } | { error: string }> => {
  try {
    const picked = await invoke("plugin:dialog|open", { directory: true, title: "Choose the skill's folder" });
    const path = Array.isArray(picked) ? picked[0] : picked;
    return { path: path || null };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
};

export const addServer = (where: McpWhere, definition: unknown) => done(() => invoke("plugins_mcp_add", { ...where, spec: definition }));
export const setServerEnabled = (where: McpWhere, on: boolean) => done(() => invoke("plugins_mcp_set_enabled", { ...where, on }));

// A server the agent's file names is run only once the person approved what
// it runs; declined, nothing is run.
export async function testServer(where: McpWhere, approve?: string): Promise<{ outcome: McpOutcome } | { said: string }> {
  try {
    const answer = await invoke("plugins_mcp_test", { ...where, ...(approve ? { approve } : {}) });
    if ("confirm" in answer) {
      const c = answer.confirm;
      const ok = await confirm({
        title: `Run ${c.name} to test it?`,
        body: [
          `From the ${c.from === "project" ? "project" : "agent"} file ${c.file}`,
          c.transport === "stdio" ? `Runs: ${c.program} ${c.args.join(" ")}` : `Asks: ${c.url}`,
          c.env.length ? `Variables: ${c.env.join(", ")}` : "",
          c.headers.length ? `Headers: ${c.headers.join(", ")}` : "",
        ].filter(Boolean),
        confirmLabel: "Approve and test",
      });
      if (ok) return await testServer(where, c.hash);
      return { said: "Not tested: nothing was run." };
    }
    return { outcome: answer };
  } catch (e) {
    return { said: sentenceOf(e) };
  }
}

export async function removeServer(where: McpWhere): Promise<{ due: number } | { error: string }> {
  try {
    return await invoke("plugins_mcp_remove", where);
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

// Said as a toast; true when the companion answered, so the list is read again.
export async function undoRemoval(where: McpWhere): Promise<boolean> {
  try {
    const undone = await invoke("plugins_mcp_undo", where);
    if (undone) toast.done(`${where.name} stays.`);
    else toast.error(`${where.name} was already removed.`);
    return true;
  } catch (e) {
    toast.error(e);
    return false;
  }
}

export async function addSkill(args: { cwd?: string; agent: string; scope: string; source: string }): Promise<{ name: string; path: string } | { error: string }> {
  try {
    return await invoke("plugins_skill_add", args);
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}
