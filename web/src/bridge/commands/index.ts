// Every native command by part, merged into one map that `invoke` is typed by.
import { platform, type PlatformCommands } from "./platform";
import { shell, type ShellCommands } from "./shell";
import { agents, type AgentsCommands } from "./agents";
import { terminals, type TerminalsCommands } from "./terminals";
import { claude, type ClaudeCommands } from "./claude";
import { acp, type AcpCommands } from "./acp";
import { sessionData, type SessionDataCommands } from "./sessionData";
import { companion, type CompanionCommands } from "./companion";
import { gateway, type GatewayCommands } from "./gateway";
import { git, type GitCommands } from "./git";
import { review, type ReviewCommands } from "./review";
import { rewind, type RewindCommands } from "./rewind";
import { access, type AccessCommands } from "./access";
import { roles, type RolesCommands } from "./roles";
import { attach, type AttachCommands } from "./attach";
import { plugins, type PluginsCommands } from "./plugins";
import { hosts, type HostsCommands } from "./hosts";
import { hostfs, type HostfsCommands } from "./hostfs";
import { hostSetup, type HostSetupCommands } from "./hostSetup";
import { moves, type MovesCommands } from "./moves";
import { teamSign, type TeamSignCommands } from "./teamSign";
import { bus, type BusCommands } from "./bus";
import { orchestrator, type OrchestratorCommands } from "./orchestrator";
import { cloud, type CloudCommands } from "./cloud";
import { tasks, type TasksCommands } from "./tasks";
import { cloudCommands, type CloudCommandsCommands } from "./cloudCommands";
import { teamStop, type TeamStopCommands } from "./teamStop";
import { usage, type UsageCommands } from "./usage";
import { forges, type ForgesCommands } from "./forges";
import { landing, type LandingCommands } from "./landing";
import { code, type CodeCommands } from "./code";
import { lsp, type LspCommands } from "./lsp";
import { knowledge, type KnowledgeCommands } from "./knowledge";
import { surface, type SurfaceCommands } from "./surface";
import { appPlugins, type AppPluginCommands } from "./appPlugins";

export type Commands = AppPluginCommands &
  PlatformCommands &
  ShellCommands &
  AgentsCommands &
  TerminalsCommands &
  ClaudeCommands &
  AcpCommands &
  SessionDataCommands &
  CompanionCommands &
  GatewayCommands &
  GitCommands &
  ReviewCommands &
  RewindCommands &
  AccessCommands &
  RolesCommands &
  AttachCommands &
  PluginsCommands &
  HostsCommands &
  HostfsCommands &
  HostSetupCommands &
  MovesCommands &
  TeamSignCommands &
  BusCommands &
  OrchestratorCommands &
  CloudCommands &
  TasksCommands &
  CloudCommandsCommands &
  TeamStopCommands &
  UsageCommands &
  ForgesCommands &
  LandingCommands &
  CodeCommands &
  LspCommands &
  KnowledgeCommands &
  SurfaceCommands;

export type CommandName = keyof Commands;

// The table's names, part by part (the shell's own "plugin:" calls apart).
export const TABLE_COMMANDS: readonly string[] = [
  ...platform,
  ...shell,
  ...agents,
  ...terminals,
  ...claude,
  ...acp,
  ...sessionData,
  ...companion,
  ...gateway,
  ...git,
  ...review,
  ...rewind,
  ...access,
  ...roles,
  ...attach,
  ...plugins,
  ...hosts,
  ...hostfs,
  ...hostSetup,
  ...moves,
  ...teamSign,
  ...bus,
  ...orchestrator,
  ...cloud,
  ...tasks,
  ...cloudCommands,
  ...teamStop,
  ...usage,
  ...forges,
  ...landing,
  ...code,
  ...lsp,
  ...knowledge,
  ...surface,
];

export const SHELL_CALLS: readonly string[] = appPlugins;
