// The typed client of the native commands: one function per command the
// interface uses, with its argument record and its result. A renamed argument
// breaks the build here, not at run time.
import { invoke, listen, type UnlistenFn } from "../bridge";

// ---- records

export interface ProjectEntry {
  id: string;
  root: string;
  brainId: string | null;
  active: boolean;
  gitInitNote: string | null;
}

export interface DirEntryInfo {
  name: string;
  path: string;
  kind: "dir" | "file";
}

export type GitFileStatus = "renamed" | "added" | "modified" | "deleted" | "untracked";

export interface GitStatusEntry {
  path: string;
  status: GitFileStatus;
}

export interface GitLogEntry {
  hash: string;
  subject: string;
  author: string;
  date: string;
}

export interface CanPushResult {
  has_remote: boolean;
  has_upstream: boolean;
}

export interface AgentRunRequest {
  id: string;
  worktreePath: string;
  tool: "claude" | "codex";
  model: string;
  task: string;
  system?: string | null;
  permissionMode?: string | null;
  agentName?: string | null;
  allowedTools?: string[] | null;
  deniedTools?: string[] | null;
  sessionId?: string | null;
  extraReadableRoots?: string[] | null;
}

export interface AgentStepPayload {
  kind: "system" | "text" | "tool" | "result" | string;
  name: string | null;
  summary: string | null;
  text: string | null;
}

export interface AgentDonePayload {
  result: string;
  exit_code: number;
  duration_ms: number;
  input_tokens: number;
  output_tokens: number;
  cost_usd: number;
  tool_count: number;
  cache_read_input_tokens: number | null;
  session_id: string | null;
}

export interface JournalEventIn {
  ts_ms: number;
  project_id: string;
  mission_id?: string | null;
  agent_id?: string | null;
  run_id?: string | null;
  actor: string;
  type: string;
  payload: string;
  tokens_in?: number | null;
  tokens_out?: number | null;
  cost_usd?: number | null;
}

export interface JournalEventRow {
  seq: number;
  ts_ms: number;
  project_id: string;
  mission_id: string | null;
  agent_id: string | null;
  run_id: string | null;
  actor: string;
  type: string;
  payload: string;
  tokens_in: number;
  tokens_out: number;
  cost_usd: number;
}

export interface ActivityFeedItem {
  seq: number;
  ts_ms: number;
  project_id: string;
  mission_id: string | null;
  event_type: string;
  actor: string;
  payload_preview: string;
}

export interface AttentionItem {
  mission_id: string;
  project_id: string;
  status: string;
  reason: string;
  updated_ms: number;
}

export interface FleetOverviewRow {
  project_id: string;
  running: number;
  queued: number;
  review: number;
  done: number;
  failed: number;
  cancelled: number;
  total_cost_usd: number;
  total_tokens: number;
}

export interface MissionRow {
  mission_id: string;
  project_id: string;
  status: string;
  data: string;
  updated_ms: number;
}

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

export interface AgentListEntry {
  agent: unknown;
  scope: "user" | "project";
}

export interface StartupRecoveryState {
  state: "clean" | "recovered" | "safe_mode";
  consecutive: number;
}

// ---- commands

export const api = {
  appName: () => invoke<string>("plugin:app|name"),
  appVersion: () => invoke<string>("plugin:app|version"),
  startupRecoveryState: () => invoke<StartupRecoveryState>("get_startup_recovery_state"),
  openFolderDialog: (title: string) =>
    invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title } }),

  // Projects.
  projectList: () => invoke<ProjectEntry[]>("project_list"),
  projectRegister: (path: string) => invoke<ProjectEntry>("project_register", { path }),
  projectCreate: (path: string) => invoke<ProjectEntry>("project_create", { path }),
  projectSetActive: (id: string) => invoke<null>("project_set_active", { id }),
  projectClose: (id: string) => invoke<null>("project_close", { id }),

  // Files.
  readDir: (path: string) => invoke<DirEntryInfo[]>("read_dir", { path }),
  readTextFile: (path: string) => invoke<string>("read_text_file", { path }),
  writeFile: (path: string, content: string) => invoke<null>("write_file", { path, content }),
  createFile: (path: string) => invoke<null>("fs_create_file", { path }),
  createDir: (path: string) => invoke<null>("fs_create_dir", { path }),
  remove: (path: string) => invoke<null>("fs_remove", { path }),
  rename: (oldPath: string, newPath: string) => invoke<null>("fs_rename", { oldPath, newPath }),

  // Git.
  gitStatus: (repoPath: string) => invoke<GitStatusEntry[]>("git_status", { repoPath }),
  gitCurrentBranch: (repoPath: string) => invoke<string>("git_current_branch", { repoPath }),
  gitBranches: (repoPath: string) => invoke<string[]>("git_branches", { repoPath }),
  gitLog: (repoPath: string, limit?: number) => invoke<GitLogEntry[]>("git_log", { repoPath, limit: limit ?? null }),
  gitDiff: (repoPath: string, filePath: string) => invoke<string>("git_diff", { repoPath, filePath }),
  gitStage: (repoPath: string, paths: string[]) => invoke<null>("git_stage", { repoPath, paths }),
  gitUnstage: (repoPath: string, paths: string[]) => invoke<null>("git_unstage", { repoPath, paths }),
  gitCommit: (repoPath: string, message: string) => invoke<null>("git_commit", { repoPath, message }),
  gitCanPush: (repoPath: string) => invoke<CanPushResult>("git_can_push", { repoPath }),
  gitPush: (repoPath: string) => invoke<unknown>("git_push", { repoPath }),
  gitRevertMerge: (repoPath: string, mergeSha: string) => invoke<string>("git_revert_merge", { repoPath, mergeSha }),

  // Mission worktrees.
  createWorktree: (repoPath: string, branch: string, baseBranch: string | null) =>
    invoke<string>("agent_create_worktree", { repoPath, branch, baseBranch, mergeBranches: null }),
  worktreeDiff: (worktreePath: string) => invoke<string>("agent_worktree_diff", { worktreePath }),
  mergeWorktree: (repoPath: string, branch: string) =>
    invoke<string>("agent_merge_worktree", { repoPath, branch, mergeIntoDir: null }),
  discardWorktree: (repoPath: string, worktreePath: string, branch: string) =>
    invoke<null>("agent_discard_worktree", { repoPath, worktreePath, branch }),

  // Missions.
  agentRun: (req: AgentRunRequest) => invoke<null>("agent_run", { req }),
  agentRunKill: (id: string) => invoke<null>("agent_run_kill", { id }),
  agentRunLiveIds: () => invoke<string[]>("agent_run_live_ids"),

  // Journal.
  journalEmit: (event: JournalEventIn) => invoke<number>("journal_emit", { event }),
  journalQueryEvents: (q: { projectId?: string; missionId?: string; types?: string[]; limit?: number }) =>
    invoke<JournalEventRow[]>("journal_query_events", {
      projectId: q.projectId ?? null,
      missionId: q.missionId ?? null,
      types: q.types ?? null,
      sinceSeq: null,
      sinceMs: null,
      limit: q.limit ?? null,
    }),
  activityFeed: (projectId: string | null, limit = 50) =>
    invoke<ActivityFeedItem[]>("journal_activity_feed", { projectId, limit }),
  attentionInbox: (projectId: string | null) => invoke<AttentionItem[]>("journal_attention_inbox", { projectId }),
  fleetOverview: () => invoke<FleetOverviewRow[]>("journal_fleet_overview"),
  missionsCurrent: (projectId: string | null) => invoke<MissionRow[]>("journal_missions_current", { projectId }),

  // Agent files and their schedules.
  agentsList: () => invoke<AgentListEntry[]>("vorn_agents_list"),
  agentSave: (scope: "user" | "project", agentJson: string) => invoke<null>("vorn_agent_save", { scope, agentJson }),
  agentDelete: (scope: "user" | "project", id: string) => invoke<null>("vorn_agent_delete", { scope, id }),
  reloadAgentSchedules: () => invoke<unknown>("reload_agent_schedules"),

  // Chats.
  claudeChatStream: (req: { id: string; model?: string | null; system?: string | null; messages: ChatMessage[]; mode?: string | null }) =>
    invoke<null>("claude_chat_stream", { req }),
  agentCliChatStream: (req: {
    tool: "claude" | "codex";
    id: string;
    model?: string | null;
    system?: string | null;
    messages: ChatMessage[];
    mode?: string | null;
  }) => invoke<null>("agent_cli_chat_stream", { req }),
  modelChatStream: (req: {
    id: string;
    provider: string;
    model: string;
    system?: string | null;
    messages: ChatMessage[];
    apiKey?: string | null;
    maxTokens?: number | null;
  }) => invoke<null>("model_chat_stream", { req }),
  claudeChatCancel: (id: string) => invoke<null>("claude_chat_stream_cancel", { id }),
  codexChatCancel: (id: string) => invoke<null>("codex_chat_stream_cancel", { id }),
  agentCliAvailable: (tool: "claude" | "codex") => invoke<boolean>("agent_cli_available", { tool }),
};

// ---- events

export const events = {
  agentStep: (id: string, cb: (p: AgentStepPayload) => void): UnlistenFn => listen(`agent://step/${id}`, cb),
  agentDone: (id: string, cb: (p: AgentDonePayload) => void): UnlistenFn => listen(`agent://done/${id}`, cb),
  agentError: (id: string, cb: (p: string) => void): UnlistenFn => listen(`agent://error/${id}`, cb),
  scheduledRun: (cb: (p: unknown) => void): UnlistenFn => listen("agent://scheduled-run", cb),
  projectChanged: (cb: (root: string) => void): UnlistenFn => listen("project://changed", cb),
  chatChunk: (id: string, cb: (p: string) => void): UnlistenFn => listen(`model://chunk/${id}`, cb),
  chatAction: (id: string, cb: (p: { tool: string; file: string | null }) => void): UnlistenFn =>
    listen(`model://action/${id}`, cb),
  chatDone: (id: string, cb: (p: { inputTokens: number; outputTokens: number }) => void): UnlistenFn =>
    listen(`model://done/${id}`, cb),
  chatError: (id: string, cb: (p: string) => void): UnlistenFn => listen(`model://error/${id}`, cb),
};
