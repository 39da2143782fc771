// Bus, usage, transcripts and media command surface: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A session as the token ledger reads it.
// A Claude Code conversation found on this computer, newest first.
export interface RecentSession {
  session_id: string;
  cwd: string;
  title: string;
  updated: number; // milliseconds since the epoch
}

export interface DirectMessage {
  id: string;
  from_name: string;
  to_session: string;
  timestamp: string; // empty when the line had none
  message: string;
}

// A companion session's activity window, or why it could not be read.
export type ActivityWindow =
  | { ok: true; events: Record<string, unknown>[]; total: number | null; truncated: boolean; host?: string; filtered: boolean; session: string }
  // `host`, `filtered` and `session` once the id and place were taken.
  | { ok: false; error: string; code?: string; host?: string; filtered?: boolean; session?: string };

export interface QueenTokens {
  input: number;
  cache_read: number;
  cache_write: number;
  output: number;
}

// What the Orchestrator's conversation spent, from its transcript.
export interface QueenUsage {
  context_tokens: number;
  tokens_today: number;
  fresh_today: number;
  wakes_today: number;
  tick_wakes_today: number;
  compacted_at: string | null;
  handoff_at: string | null;
  handoff_saved_at: string | null;
  asks_at: string | null;
  tokens: QueenTokens;
  wakes_since_ask: number;
}

// The companion's credit figures, passed on unread: any member may be
// missing or of another type. Money in micro-dollars, agent time in hours.
// Open: the native side copies the companion's object as it came.
export interface CreditFigures {
  left_usd_micros?: unknown;
  state?: unknown; // "ok", "soft" (running low) or "hard" (used up)
  left_agent_hours?: unknown;
  reset_at?: unknown;
  limit_usd_micros?: unknown;
  limit_agent_hours?: unknown;
  allowance_usd_micros?: unknown;
  topup_available_usd_micros?: unknown;
  used_pct?: unknown;
  top_up_url?: unknown;
  [member: string]: unknown;
}

export type ModelCredit =
  | { ok: true; company_billed: boolean; manage_billing: boolean; model_credit: CreditFigures | null; credit_topup: Record<string, unknown> | null }
  | { ok: false; code: string; error: string; field?: string; policy?: { cloud_code?: string; member?: string; level?: string; action?: string } };

export type CloudBusPost =
  | { ok: true; ids: string[]; cloud: { state: unknown; reason: string | null } | null; sender: unknown; note?: string; machine?: string }
  | { ok: false; code?: string; error: string; machine?: string; note?: string };

export interface LedgerSession {
  key: string;
  name: string;
  role: string | null;
  spawned_by: string | null;
  cwd: string;
  id: string;
  host: string | null;
}

// A file checked for attaching to a message.
export interface AttachedFile {
  path: string;
  source: string;
  name: string;
  size: number;
  image: boolean;
  dir: boolean;
  preview: string | null;
}

// A session's transcript as the chat reads it.
export interface TranscriptItem {
  kind: "user" | "assistant" | "work" | "agent" | "incoming" | string;
  text: string;
  ts: string;
  tools: [string, string][];
  ids?: string[];
  notes?: string[];
  results?: string[];
  from: string | null;
  agent?: { tool_use_id: string; description: string; kind: string; model: string | null; background: boolean };
}

export interface Artifact {
  path: string;
  url: string | null;
  action: string;
  count: number;
  ts: string;
  first: string;
}

export interface Transcript {
  items: TranscriptItem[];
  context_tokens: number;
  model: string | null;
  truncated: boolean;
  artifacts: Artifact[];
  pending_ask: unknown;
  turn_open: boolean;
  media?: MediaRef[];
  stamp?: string;
}

// A file a transcript brought in, at the index of its item.
export interface MediaRef {
  path: string;
  at: number;
  via: "read" | "written" | "result" | "attached" | string;
}

// A conversation found by its id is listed as a recent one is.
export type RecentConversation = RecentSession;

export interface SubagentInfo {
  agent_id: string;
  tool_use_id: string;
  description: string;
  kind: string;
  model: string | null;
  effort: string | null;
  background: boolean;
  finished: boolean;
  depth: number;
  started: number; // milliseconds since the epoch
  updated: number; // milliseconds since the epoch
  steps: number;
  last_tool: [string, string] | null;
  last_text: string | null;
}

// One item that waits on the person: a decision from the team's file (with
// what it decides or changes, and, once superseded, by what), or a Landing
// overlap question (with the code units both changes touch and their links).
export interface NeedsYouItem {
  id: string;
  kind: string; // "decision" unless the file says otherwise; "landing-overlap"
  repo: string | null;
  ref: string | null;
  title: string;
  why: string | null;
  recommendation: string | null;
  options: string[];
  since: string | null;
  url?: string | null;
  decision?: { id?: string; title?: string; statement?: string; source_ref?: string } | null;
  change?: { ref?: string; path?: string; line?: string; excerpt?: string; message?: string } | null;
  resolved_at?: string | null;
  superseded?: { by: string; note: string | null } | null;
  units?: string[];
  links?: { number: number; url: string }[];
  host: string | null;
}

export interface TokenBlock {
  input: number;
  output: number;
  cache_read: number;
  cache_write: number;
}

// One merged task whose tokens the account counts; `cwd` is the folder whose
// git history holds the merge, `mr` the merge request's reference.
export interface MergeReq {
  task: number;
  mr?: string;
  sha?: string;
  cwd?: string;
}

export interface TokenBucket {
  sessions: number;
  tokens: TokenBlock;
  total: number;
}

// The tokens that went into one merged task, live and closed sessions together.
export interface MergeTokens {
  task: number;
  mr: string | null;
  sha: string | null;
  sessions: string[];
  counted: TokenBucket;
  not_counted: TokenBucket;
  closed: number;
  missing: number;
  verified: boolean;
}

export interface TokenAccount {
  sessions: { key: string; name: string; role: string | null; attribution: string; tokens: TokenBlock; total: number; transcript: boolean }[];
  by_role: { role: string | null; sessions: number; tokens: TokenBlock; total: number }[];
  counted: TokenBucket;
  // What the gateway did not count, by why: the names of those sessions too.
  not_counted: TokenBucket & { names: string[]; not_via_proxy: number; not_attributed: number; unknown: number };
  merges: MergeTokens[];
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface SurfaceCommands {
  artifact_diff: Cmd<{ path: string; since?: string; host?: string }, string | null>;
  attach_check: Cmd<{ paths: string[]; remote: boolean }, { file: AttachedFile | null; error: string | null }[]>;
  bus_cloud_post: Cmd<{ address: string; message: string; category: string; projectRoot: string; session: string; thread?: string; host?: string }, CloudBusPost>;
  bus_cloud_send_signed: Cmd<{ address: string; message: string; category: string; projectRoot: string; thread?: string; host?: string }, CloudBusPost>;
  bus_host_snapshot: Cmd<{ host: string; roots?: string[] }, { ok?: boolean; host?: string; agents?: unknown; messages?: unknown; degraded?: unknown; error?: unknown }>;
  bus_post: Cmd<{ to: string[]; message: string; projectRoot?: string; thread?: string; host?: string }, string[]>;
  bus_snapshot: Cmd<NoArgs, { ok?: boolean; agents?: unknown; messages?: unknown; error?: unknown }>;
  corvex_channel: Cmd<NoArgs, { live: unknown; calls: unknown } | null>;
  corvex_watch: Cmd<{ roots: string[] }, null>;
  direct_messages: Cmd<NoArgs, DirectMessage[]>;
  find_conversations: Cmd<{ ids: string[]; prefix?: string }, RecentConversation[]>;
  lifecycle_own: Cmd<{ id: string }, number[]>;
  list_dir: Cmd<{ path: string; host?: string }, { path: string; parent: string | null; git: boolean; dirs: { name: string; git: boolean }[] }>;
  model_credit: Cmd<NoArgs, ModelCredit>;
  needs_you_items: Cmd<{ hosts?: string[] }, { ok: boolean; items: NeedsYouItem[]; reasons: Record<string, string> }>;
  open_artifact: Cmd<{ path: string; reveal: boolean; host?: string }, null>;
  open_link: Cmd<{ target: string; cwd: string; reveal: boolean; host?: string }, null>;
  project_root: Cmd<{ cwd: string; vouched?: boolean }, string | null>;
  queen_usage: Cmd<{ cwd: string; id: string; host?: string; since: string; conv?: string }, QueenUsage | null>;
  read_artifact: Cmd<{ path: string; host?: string }, { kind: string; mime: string; content: string; size: number }>;
  recent_sessions: Cmd<NoArgs, RecentSession[]>;
  remote_presence: Cmd<{ hosts?: string[] }, Record<string, unknown>>;
  reveal_transcript: Cmd<{ cwd: string; id: string; host?: string }, null>;
  rewind_forget: Cmd<{ id: string }, null>;
  rewind_fork_claude: Cmd<{ cwd: string; sid: string; ts: string; newSid: string }, { kept: number }>;
  rewind_points: Cmd<{ id: string }, import("./rewind").RewindPoint[]>;
  session_activity: Cmd<{ cwd: string; id: string; host?: string; since?: string; kinds?: string[] }, ActivityWindow>;
  session_replay: Cmd<{ cwd: string; id: string; host?: string }, ActivityWindow>;
  sub_transcript: Cmd<{ cwd: string; id: string; agentId: string; host?: string }, Transcript | null>;
  subagents: Cmd<{ cwd: string; id: string; host?: string }, SubagentInfo[]>;
  term_agent: Cmd<{ id: string }, string | null>;
  token_account: Cmd<{ list: LedgerSession[]; merges: MergeReq[] }, TokenAccount>;
  token_ledger_close: Cmd<{ session: LedgerSession; project: string }, null>;
  token_ledger_tasks: Cmd<NoArgs, [task: number, folder: string][]>;
  touched_files: Cmd<{ list: [key: string, cwd: string, session: string][]; hosts?: Record<string, string> }, [key: string, files: { path: string; ts: string }[]][]>;
  transcript: Cmd<{ cwd: string; id: string; host?: string; known?: string }, Transcript | { same: true } | null>;
  transcript_exists: Cmd<{ cwd: string; id: string; host?: string }, boolean>;
  worktree_top: Cmd<{ cwd: string }, string | null>;
}

export const surface = commandNames<SurfaceCommands>({
  artifact_diff: 1,
  attach_check: 1,
  bus_cloud_post: 1,
  bus_cloud_send_signed: 1,
  bus_host_snapshot: 1,
  bus_post: 1,
  bus_snapshot: 1,
  corvex_channel: 1,
  corvex_watch: 1,
  direct_messages: 1,
  find_conversations: 1,
  lifecycle_own: 1,
  list_dir: 1,
  model_credit: 1,
  needs_you_items: 1,
  open_artifact: 1,
  open_link: 1,
  project_root: 1,
  queen_usage: 1,
  read_artifact: 1,
  recent_sessions: 1,
  remote_presence: 1,
  reveal_transcript: 1,
  rewind_forget: 1,
  rewind_fork_claude: 1,
  rewind_points: 1,
  session_activity: 1,
  session_replay: 1,
  sub_transcript: 1,
  subagents: 1,
  term_agent: 1,
  token_account: 1,
  token_ledger_close: 1,
  token_ledger_tasks: 1,
  touched_files: 1,
  transcript: 1,
  transcript_exists: 1,
  worktree_top: 1,
});
// End of the rows made from src/command/commands.decl.
