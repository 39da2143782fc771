// What Settings › Roles reads and saves on the native side: the role
// catalogue, and the rights and shared-build checks shown beside it.
import { invoke, sentenceOf } from "../bridge";
import type { RoleRegistry } from "./forms";
import { rightsView, shareBuildsHint } from "./checks";

export const readRoles = () => invoke("roles_load");
export const saveRoles = (registry: RoleRegistry) => invoke("roles_save", { registry });
export const resetRoles = () => invoke("roles_reset");

// A check that could not run says why in the rights line.
export const readRights = () => invoke("rights_status", {}).then(rightsView, (e: unknown) => ({ ok: false as boolean | null, sentence: sentenceOf(e) }));
export const readShareBuilds = () => invoke("sccache_status").then(shareBuildsHint, () => shareBuildsHint(null));
