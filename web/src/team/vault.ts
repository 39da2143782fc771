// The Orchestrator's folder and its vault as the native side reads them;
// `force` reads the folder's cloud status afresh instead of from the cache.
import { invoke, sentenceOf } from "../bridge";
import type { QueenVaultState } from "../bridge/commands/cloudCommands";

export const readVault = (force: boolean): Promise<{ ok: QueenVaultState } | { error: string }> =>
  invoke("queen_vault_state", force ? { force: true } : {}).then<{ ok: QueenVaultState } | { error: string }, { ok: QueenVaultState } | { error: string }>(
    (v) => ({ ok: v }),
    (e: unknown) => ({ error: sentenceOf(e) }),
  );
