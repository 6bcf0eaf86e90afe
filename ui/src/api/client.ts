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
  // Project agents only: whether this file's current content was approved
  // for scheduled runs (saving it in the window approves it).
  approved?: boolean;
}

export interface StartupRecoveryState {
  state: "clean" | "recovered" | "safe_mode";
  consecutive: number;
}


export interface ShellResult {
  stdout: string;
  stderr: string;
  exitCode: number;
}

export interface TestFailure {
  name: string;
  message: string;
  file: string | null;
  line: number | null;
}

export interface TestRunResult {
  ok: boolean;
  tool: string;
  total: number;
  passed: number;
  failed: number;
  durationMs: number;
  failures: TestFailure[];
  raw: string;
}

export interface LspMessage {
  method: string | null;
  params: unknown;
}

export type PressureLevel = "Normal" | "Elevated" | "High";

export interface PressureSample {
  level: PressureLevel;
  availableRamMb: number;
  totalRamMb: number;
  cpuPct: number | null;
  ramLevel: PressureLevel;
}

export interface UpdateCheckResult {
  status: "up-to-date" | "available" | "error";
  version?: string;
  notes?: string;
  pubDate?: string;
  message?: string;
}

export interface UpdaterStatus {
  currentVersion: string;
  autoUpdate: boolean;
  staged: { version: string; notes: string | null } | null;
  lastCheckAt: string | null;
  ignoredVersion: string | null;
  lastError: string | null;
  updateApplied: { fromVersion: string } | null;
}

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}

export interface SecretPresence {
  present: boolean;
  hint: string | null;
}

export interface DeviceCodeResult {
  ok: boolean;
  deviceCode: string | null;
  userCode: string | null;
  verificationUri: string | null;
  interval: number | null;
  expiresIn: number | null;
  error: string | null;
}

export interface TokenPollResult {
  ok: boolean;
  accessToken: string | null;
  tokenType: string | null;
  scope: string | null;
  error: string | null;
  errorDescription: string | null;
}

export interface GitHubTokenStore {
  token: string;
  login: string;
  name: string | null;
  email: string | null;
  updatedAt: number;
}

export interface GitHubApiResponse {
  ok: boolean;
  status: number;
  body: string;
  error: string | null;
}

export interface TeamRepoSyncResult {
  ok: boolean;
  action: string;
  message: string;
  repoUrl: string;
  localDir: string;
}

export interface OrgContext {
  userId: string;
  orgId: string;
  orgSlug: string;
  isOrgAdmin: boolean;
  [key: string]: unknown;
}

export interface BrainInfo {
  path: string;
  source: string;
  noteCount: number;
  isEmpty: boolean;
}

export interface BrainOpsStatus {
  updatedAt: string;
  phase: string;
  step?: string;
  pid?: number;
  timeoutSecs?: number;
  detail?: string;
  brainPath?: string;
}

export interface BrainConnection {
  port: number | null;
  token: string | null;
  [key: string]: unknown;
}

export interface HistorySource {
  source: string;
  label: string;
  available: boolean;
  itemCount: number;
  path: string | null;
}

export interface SeedEstimate {
  items: number;
  estTokens: number;
  estMinutes: number;
  backend: string;
  llmAvailable: boolean;
}

export interface SeedSummary {
  imported: number;
  skipped: number;
  notesTotal: number;
  served: boolean;
}

export interface PublishResult {
  ok: boolean;
  url: string | null;
  message: string;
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
  // With a base branch: the branch's committed and uncommitted work since it left the base.
  worktreeDiff: (worktreePath: string, baseBranch: string | null) =>
    invoke<string>("agent_worktree_diff", { worktreePath, baseBranch }),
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

  // Terminals, shell commands and worktree scripts.
  terminalSpawn: (cols: number, rows: number, cwd: string | null) => invoke<string>("terminal_spawn", { cols, rows, cwd }),
  terminalWrite: (id: string, data: string) => invoke<null>("terminal_write", { id, data }),
  terminalResize: (id: string, cols: number, rows: number) => invoke<null>("terminal_resize", { id, cols, rows }),
  terminalKill: (id: string) => invoke<null>("terminal_kill", { id }),
  runShell: (command: string, cwd: string, timeoutMs: number) => invoke<ShellResult>("run_shell", { command, cwd, timeoutMs }),
  runWorktreeScript: (command: string, cwd: string, timeoutMs: number, permissionMode: string) =>
    invoke<ShellResult>("run_worktree_script", { command, cwd, timeoutMs, permissionMode }),
  isWorktreeScriptEligible: (command: string, cwd: string, permissionMode: string) =>
    invoke<boolean>("is_worktree_script_eligible", { command, cwd, permissionMode }),

  // Language servers and the test runner.
  lspAvailable: (language: string) => invoke<boolean>("lsp_available", { language }),
  lspStart: (repoPath: string, language: string) => invoke<string>("lsp_start", { repoPath, language }),
  lspStop: (serverId: string) => invoke<null>("lsp_stop", { serverId }),
  lspRequest: (serverId: string, method: string, params: unknown) =>
    invoke<string>("lsp_request", { serverId, method, paramsJson: JSON.stringify(params) }),
  lspNotify: (serverId: string, method: string, params: unknown) =>
    invoke<null>("lsp_notify", { serverId, method, paramsJson: JSON.stringify(params) }),
  runTests: (repoPath: string) => invoke<TestRunResult>("run_tests", { repoPath }),

  // System pressure, the updater, the runner daemon.
  systemPressure: () => invoke<PressureSample>("get_system_pressure"),
  updaterState: () => invoke<UpdaterStatus>("updater_state"),
  updaterCheck: () => invoke<UpdateCheckResult>("updater_check"),
  updaterDownload: () => invoke<{ version: string }>("updater_download"),
  updaterSetAuto: (enabled: boolean) => invoke<null>("updater_set_auto", { enabled }),
  updaterIgnoreVersion: (version: string) => invoke<null>("updater_ignore_version", { version }),
  updaterClearStaged: () => invoke<null>("updater_clear_staged"),
  updaterRestartAndApply: () => invoke<null>("updater_restart_and_apply"),
  runnerStatus: () => invoke<unknown>("runner_status"),
  runnerEnsureStarted: () => invoke<unknown>("runner_ensure_started"),

  // MCP servers.
  mcpSpawnServer: (id: string, command: string, args: string[], env: Record<string, string>) =>
    invoke<null>("mcp_spawn_server", { id, command, args, env }),
  mcpCallServer: (id: string, message: string, timeoutMs: number) => invoke<string>("mcp_call_server", { id, message, timeoutMs }),
  mcpStopServer: (id: string) => invoke<null>("mcp_stop_server", { id }),

  // Secrets, and small documents of the interface kept by the back end.
  secretSet: (key: string, value: string) => invoke<null>("secret_set", { key, value }),
  secretDelete: (key: string) => invoke<null>("secret_delete", { key }),
  secretPresence: (key: string) => invoke<SecretPresence>("secret_presence", { key }),
  canvasStateLoad: (key: string) => invoke<string | null>("canvas_state_load", { key }),
  canvasStateSave: (key: string, json: string) => invoke<null>("canvas_state_save", { key, json }),

  // GitHub sign-in and teams.
  githubDeviceCode: (clientId: string) => invoke<DeviceCodeResult>("github_oauth_device_code", { clientId }),
  githubPollToken: (clientId: string, deviceCode: string) =>
    invoke<TokenPollResult>("github_oauth_poll_token", { clientId, deviceCode }),
  githubApiGet: (url: string, token: string) => invoke<GitHubApiResponse>("github_api_get", { url, token }),
  githubTokenRead: () => invoke<GitHubTokenStore | null>("teams_github_token_read"),
  githubTokenWrite: (payload: GitHubTokenStore) => invoke<null>("teams_github_token_write", { payload }),
  githubTokenClear: () => invoke<null>("teams_github_token_clear"),
  teamsHealth: (accessToken: string | null) => invoke<string>("teams_health", { accessToken }),
  teamsResync: (payload: OrgContext) => invoke<null>("teams_resync", { payload }),
  teamsActiveConfigRead: () => invoke<string | null>("teams_active_config_read"),
  teamsActiveConfigWrite: (content: string) => invoke<null>("teams_active_config_write", { content }),
  teamsActiveConfigClear: () => invoke<null>("teams_active_config_clear"),
  teamsPullRepo: (repoUrl: string, localDir: string, token: string) =>
    invoke<TeamRepoSyncResult>("teams_pull_repo", { repoUrl, localDir, token }),
  teamsPushRepo: (repoUrl: string, localDir: string, token: string, authorName: string, authorEmail: string, message: string) =>
    invoke<TeamRepoSyncResult>("teams_push_repo", { repoUrl, localDir, token, authorName, authorEmail, message }),

  // The automation browser and recipe sessions.
  browserOpen: (headless: boolean) => invoke<string>("browser_playwright_open", { headless }),
  browserNavigate: (url: string) => invoke<string>("browser_playwright_navigate", { url }),
  browserSnapshot: () => invoke<string>("browser_playwright_snapshot"),
  browserClick: (ref: { selector?: string; text?: string; refId?: string }) =>
    invoke<string>("browser_playwright_click", { selector: ref.selector ?? null, text: ref.text ?? null, refId: ref.refId ?? null }),
  browserFill: (selector: string, value: string) => invoke<string>("browser_playwright_fill", { selector, value }),
  browserScreenshot: (fullPage: boolean) => invoke<string>("browser_playwright_screenshot", { fullPage }),
  browserClose: () => invoke<string>("browser_playwright_close"),
  recipeOpen: (sessionId: string, profileName: string, headless: boolean) =>
    invoke<string>("browser_recipe_open", { sessionId, profileName, headless }),
  recipeStep: (sessionId: string, stepJson: string, guardsJson: string) =>
    invoke<string>("browser_recipe_step", { sessionId, stepJson, guardsJson }),
  recipeClose: (sessionId: string) => invoke<string>("browser_recipe_close", { sessionId }),

  // The brain.
  brainInfo: () => invoke<BrainInfo>("get_brain_info"),
  brainConnection: () => invoke<BrainConnection>("get_brain_connection"),
  brainRetrySidecar: () => invoke<unknown>("brain_retry_sidecar"),
  brainOpsStatus: () => invoke<BrainOpsStatus | null>("brain_ops_status"),
  brainSearch: (q: string, top: number) => invoke<unknown>("brain_fetch_search", { q, top }),
  brainSearchScoped: (query: string, scope: unknown, limit: number | null) =>
    invoke<unknown>("brain_fetch_search_scoped", { query, scope, limit }),
  brainRecallScoped: (query: string, scope: unknown) =>
    invoke<unknown>("brain_fetch_recall_scoped", { query, scope, sessionId: null }),
  brainNoteMeta: (id: string) => invoke<unknown>("brain_fetch_note_meta", { id }),
  brainBacklinks: (id: string) => invoke<unknown>("brain_fetch_backlinks", { id }),
  brainNeighbours: (id: string) => invoke<unknown>("brain_neighbours", { id }),
  brainGraph: () => invoke<unknown>("brain_fetch_graph"),
  brainGraphMerged: () => invoke<unknown>("brain_fetch_graph_merged"),
  brainHealth: () => invoke<unknown>("brain_fetch_health"),
  brainHealthDetail: (category: string) => invoke<unknown>("brain_health_detail", { category }),
  brainQueryCss: (selector: string, limit: number | null) => invoke<unknown>("brain_query_css", { selector, limit }),
  brainStats: () => invoke<unknown>("brain_stats"),
  brainCapture: (payload: Record<string, unknown>) => invoke<unknown>("brain_capture", { payload }),
  brainProjects: () => invoke<string[]>("get_brain_projects"),
  setBrainProjects: (paths: string[]) => invoke<null>("set_brain_projects", { paths }),
  detectHistorySources: () => invoke<HistorySource[]>("detect_history_sources"),
  brainSeedEstimate: (sources: string[]) => invoke<SeedEstimate>("brain_seed_estimate", { sources }),
  brainSeed: (sources: string[], useLlm: boolean, since: string | null, projectRoot: string | null) =>
    invoke<SeedSummary>("brain_seed", { sources, useLlm, since, projectRoot }),
  brainRebuildGraph: () => invoke<unknown>("brain_rebuild_graph"),
  brainConsolidateNow: () => invoke<unknown>("brain_consolidate_now"),
  setBrainConfig: (mode: string, path: string | null) => invoke<unknown>("set_brain_config", { mode, path }),
  brainConfig: () => invoke<unknown>("get_brain_config"),
  importBrainFromGithub: (url: string, dest: string) => invoke<BrainInfo>("import_brain_from_github", { url, dest }),
  brainPublishGithub: (remoteUrl: string | null) => invoke<PublishResult>("brain_publish_github", { remoteUrl }),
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
  // The callback may answer a promise: the shell then sends no more output than the view keeps up with.
  terminalOutput: (id: string, cb: (p: string) => void | Promise<void>): UnlistenFn => listen(`terminal://output/${id}`, cb),
  lspMessage: (cb: (p: LspMessage) => void): UnlistenFn => listen("lsp://message", cb),
  systemPressure: (cb: (p: PressureSample) => void): UnlistenFn => listen("system://pressure", cb),
  updaterProgress: (cb: (p: DownloadProgress) => void): UnlistenFn => listen("updater://download-progress", cb),
  updaterStaged: (cb: (p: { version: string }) => void): UnlistenFn => listen("updater://staged", cb),
  brainUpdated: (cb: (p: unknown) => void): UnlistenFn => listen("brain://updated", cb),
  brainIndexing: (cb: (p: unknown) => void): UnlistenFn => listen("brain://indexing", cb),
  brainRebuildFailed: (cb: (p: unknown) => void): UnlistenFn => listen("brain://rebuild-failed", cb),
  brainSeedProgress: (cb: (p: unknown) => void): UnlistenFn => listen("brain://seed-progress", cb),
  teamBrainNeedsPush: (cb: (p: unknown) => void): UnlistenFn => listen("team-brain-needs-push", cb),
};

