// Agent bus and team messaging: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface BusCommands {
  bus_agent_brief: Cmd<Args, unknown>;
  bus_diaries: Cmd<NoArgs, unknown>;
  bus_lease_claim: Cmd<Args, unknown>;
  bus_lease_release: Cmd<Args, unknown>;
  bus_leases: Cmd<Args, unknown>;
  members_list: Cmd<NoArgs, unknown>;
  team_chat_get: Cmd<Args, unknown>;
  team_chat_offered: Cmd<NoArgs, unknown>;
  team_chat_post: Cmd<Args, unknown>;
  team_chat_send_signed: Cmd<Args, unknown>;
}

export const bus = commandNames<BusCommands>({
  bus_agent_brief: 1,
  bus_diaries: 1,
  bus_lease_claim: 1,
  bus_lease_release: 1,
  bus_leases: 1,
  members_list: 1,
  team_chat_get: 1,
  team_chat_offered: 1,
  team_chat_post: 1,
  team_chat_send_signed: 1,
});
