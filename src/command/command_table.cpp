// The one list of front-end command names: every name the front end may call,
// its kind and the subsystem that implements it. Nothing else in the program
// lists command names; the dispatcher and its tests read this table.
#include "command/dispatch.hpp"

#include <array>

namespace corvex::command {
namespace {

constexpr auto A = CommandKind::Async;
constexpr auto S = CommandKind::Sync;
// Asynchronous commands that take no parameters: their payload is dropped
// unread when the task is made.
constexpr auto NONE = CommandArgs::None;
constexpr auto SOME = CommandArgs::Some;

constexpr std::array kCommands = {
    // 1. Platform and process helpers
    CommandRow{"kept_sessions", A, 1, SOME},
    CommandRow{"platform_info", A, 1, NONE},
    CommandRow{"project_info", A, 1, SOME},
    CommandRow{"run_targets", A, 1, SOME},
    CommandRow{"keys_file_load", S, 1, SOME},
    CommandRow{"keys_file_save", S, 1, SOME},
    CommandRow{"open_view_link", S, 1, SOME},

    // 2. App shell and command dispatch
    CommandRow{"update_keep", A, 2, SOME},
    CommandRow{"code_quit", S, 2, SOME},
    CommandRow{"code_unsaved", S, 2, SOME},
    CommandRow{"dock_badge", S, 2, SOME},
    CommandRow{"quick_look_close", S, 2, SOME},
    CommandRow{"restart_app", S, 2, SOME},
    CommandRow{"secret_answer", S, 2, SOME},
    CommandRow{"update_confirm", S, 2, SOME},
    CommandRow{"update_skipped", S, 2, SOME},
    CommandRow{"window_ground", S, 2, SOME},

    // 3. Agent runtime core
    CommandRow{"agent_cancel", A, 3, SOME},
    CommandRow{"agent_prompt", A, 3, SOME},
    CommandRow{"agent_respond", A, 3, SOME},
    CommandRow{"agent_set_mode", A, 3, SOME},
    CommandRow{"agent_start", A, 3, SOME},
    CommandRow{"models_catalog", A, 3, SOME},
    CommandRow{"agent_help", S, 3, SOME},
    CommandRow{"agent_profiles", S, 3, SOME},
    CommandRow{"agent_set_role", S, 3, SOME},
    CommandRow{"agent_stop", S, 3, SOME},
    CommandRow{"agent_tui_line", S, 3, SOME},
    CommandRow{"auto_answer_load", S, 3, SOME},
    CommandRow{"auto_answer_save", S, 3, SOME},

    // 4. Session launch and terminals
    CommandRow{"claude_version", A, 4, NONE},
    CommandRow{"git_origin", A, 4, SOME},
    CommandRow{"iterm_profile", A, 4, NONE},
    CommandRow{"kill_pty", A, 4, SOME},
    CommandRow{"quiet_sessions", A, 4, SOME},
    CommandRow{"refresh_session_settings", A, 4, SOME},
    CommandRow{"sccache_status", A, 4, NONE},
    CommandRow{"share_give_id", A, 4, SOME},
    CommandRow{"share_identity", A, 4, SOME},
    CommandRow{"spawn_session", A, 4, SOME},
    CommandRow{"detach_pty", S, 4, SOME},
    CommandRow{"load_avatar", S, 4, SOME},
    CommandRow{"load_workspace", S, 4, SOME},
    CommandRow{"mac_pool_folder", S, 4, SOME},
    CommandRow{"queen_forget_conversation", S, 4, SOME},
    CommandRow{"queen_sweep_conversation_configs", S, 4, SOME},
    CommandRow{"resize_pty", S, 4, SOME},
    CommandRow{"reveal", S, 4, SOME},
    CommandRow{"save_attachment", S, 4, SOME},
    CommandRow{"save_avatar", S, 4, SOME},
    CommandRow{"save_workspace", S, 4, SOME},
    CommandRow{"session_name", S, 4, SOME},
    CommandRow{"support_mail", S, 4, SOME},
    CommandRow{"write_pty", S, 4, SOME},

    // 5. Claude Code headless driver
    CommandRow{"side_ask", A, 5, SOME},
    CommandRow{"side_stop", S, 5, SOME},

    // 6. Agent Client Protocol client
    CommandRow{"acp_bridge_setup", A, 6, SOME},

    // 7. Session transcripts and session data
    CommandRow{"cv_handoff", A, 7, SOME},
    CommandRow{"cv_session", A, 7, SOME},
    CommandRow{"handover_git", A, 7, SOME},
    CommandRow{"handover_save", A, 7, SOME},
    CommandRow{"session_metrics", A, 7, SOME},
    CommandRow{"session_tool_result", A, 7, SOME},
    CommandRow{"session_tool_results", A, 7, SOME},
    CommandRow{"open_url", S, 7, SOME},

    // 8. Companion service client
    CommandRow{"cloud_computer_write", A, 8, SOME},
    CommandRow{"cloud_computers", A, 8, NONE},
    CommandRow{"cv_export", A, 8, SOME},
    CommandRow{"cv_report", A, 8, SOME},
    CommandRow{"cv_verify", A, 8, NONE},

    // 9. Gateway capabilities, health and context controls
    CommandRow{"context_checkpoint", A, 9, SOME},
    CommandRow{"context_checkpoints", A, 9, SOME},
    CommandRow{"context_control", A, 9, SOME},
    CommandRow{"context_cost", A, 9, SOME},
    CommandRow{"context_overlays", A, 9, SOME},
    CommandRow{"context_receipts", A, 9, SOME},
    CommandRow{"context_session", A, 9, SOME},
    CommandRow{"context_task_trace", A, 9, SOME},
    CommandRow{"crash_report_send", A, 9, SOME},
    CommandRow{"cv_health", A, 9, SOME},
    CommandRow{"cv_instance_changed", A, 9, NONE},
    CommandRow{"cv_posture", A, 9, NONE},
    CommandRow{"cv_quiet_action", A, 9, SOME},
    CommandRow{"cv_services", A, 9, NONE},
    CommandRow{"cv_versions", A, 9, NONE},
    CommandRow{"intel_caps", A, 9, NONE},
    CommandRow{"intel_enforced_policy", A, 9, NONE},
    CommandRow{"intel_knowledge", A, 9, SOME},
    CommandRow{"intel_policies", A, 9, SOME},
    CommandRow{"intel_provider_check", A, 9, SOME},
    CommandRow{"intel_provider_connect", A, 9, SOME},
    CommandRow{"intel_providers", A, 9, SOME},
    CommandRow{"intel_read", A, 9, SOME},
    CommandRow{"savings_export", A, 9, SOME},
    CommandRow{"savings_month", A, 9, SOME},
    CommandRow{"crash_reports_set", S, 9, SOME},
    CommandRow{"crash_reports_status", S, 9, SOME},

    // 10. Git driver and change trace
    CommandRow{"change_trace", A, 10, SOME},
    CommandRow{"change_trace_offered", A, 10, NONE},
    CommandRow{"change_trace_present", A, 10, SOME},
    CommandRow{"git_commit", A, 10, SOME},
    CommandRow{"git_discard", A, 10, SOME},
    CommandRow{"git_fetch", A, 10, SOME},
    CommandRow{"git_file", A, 10, SOME},
    CommandRow{"git_overview", A, 10, SOME},
    CommandRow{"git_pr_create", A, 10, SOME},
    CommandRow{"git_pr_status", A, 10, SOME},
    CommandRow{"git_pull", A, 10, SOME},
    CommandRow{"git_push", A, 10, SOME},
    CommandRow{"git_stage", A, 10, SOME},
    CommandRow{"git_unstage", A, 10, SOME},

    // 11. Turn review and edit-overlap guard
    CommandRow{"review_file", A, 11, SOME},
    CommandRow{"review_files", A, 11, SOME},
    CommandRow{"review_mark", A, 11, SOME},
    CommandRow{"review_open_external", A, 11, SOME},
    CommandRow{"review_project", A, 11, SOME},
    CommandRow{"review_reject_file", A, 11, SOME},
    CommandRow{"review_tool", A, 11, SOME},
    CommandRow{"review_touch", A, 11, SOME},
    CommandRow{"review_turns", A, 11, SOME},
    CommandRow{"review_undo", A, 11, SOME},

    // 12. Turn checkpoints and session clean-up
    CommandRow{"hygiene_retire_session", A, 12, SOME},
    CommandRow{"hygiene_tick", A, 12, SOME},
    CommandRow{"rewind_cancel", A, 12, SOME},
    CommandRow{"rewind_preview", A, 12, SOME},
    CommandRow{"rewind_restore", A, 12, SOME},
    CommandRow{"rewind_undo", A, 12, SOME},
    CommandRow{"session_cleanup", A, 12, SOME},
    CommandRow{"session_merged", A, 12, SOME},
    CommandRow{"session_rework", A, 12, SOME},
    CommandRow{"lifecycle_load", S, 12, SOME},
    CommandRow{"lifecycle_save", S, 12, SOME},

    // 13. Model access, API keys and secret requests
    CommandRow{"access_account", A, 13, SOME},
    CommandRow{"access_agents", A, 13, NONE},
    CommandRow{"access_costs", A, 13, SOME},
    CommandRow{"access_helpers", A, 13, SOME},
    CommandRow{"access_map", A, 13, SOME},
    CommandRow{"access_remove_key", A, 13, SOME},
    CommandRow{"access_set_base", A, 13, SOME},
    CommandRow{"access_set_key", A, 13, SOME},
    CommandRow{"access_state", A, 13, NONE},
    CommandRow{"secret_sources", A, 13, SOME},
    CommandRow{"access_open_sign_in", S, 13, SOME},
    CommandRow{"corvex_proxy_retry", S, 13, SOME},
    CommandRow{"secret_forget", S, 13, SOME},
    CommandRow{"secret_session_ended", S, 13, SOME},

    // 14. Roles and session rights
    CommandRow{"rights_status", A, 14, SOME},
    CommandRow{"role_brief", A, 14, SOME},
    CommandRow{"worker_worktree", A, 14, SOME},
    CommandRow{"worktree_clear", A, 14, SOME},
    CommandRow{"worktree_close", A, 14, SOME},
    CommandRow{"worktree_holder", A, 14, SOME},
    CommandRow{"worktree_release", A, 14, SOME},
    CommandRow{"roles_load", S, 14, SOME},
    CommandRow{"roles_reset", S, 14, SOME},
    CommandRow{"roles_save", S, 14, SOME},

    // 15. Context gateway attachment, hooks and policy layers
    CommandRow{"corvex_local_install", A, 15, SOME},
    CommandRow{"corvex_local_status", A, 15, NONE},
    CommandRow{"corvex_mode_offer", A, 15, SOME},
    CommandRow{"corvex_today", A, 15, SOME},
    CommandRow{"corvex_usage", A, 15, SOME},
    CommandRow{"policy_change", A, 15, SOME},
    CommandRow{"policy_history", A, 15, SOME},
    CommandRow{"policy_layers", A, 15, SOME},
    CommandRow{"corvex_attach", S, 15, SOME},

    // 16. MCP servers and skills
    CommandRow{"plugins_mcp_add", A, 16, SOME},
    CommandRow{"plugins_mcp_remove", A, 16, SOME},
    CommandRow{"plugins_mcp_set_enabled", A, 16, SOME},
    CommandRow{"plugins_mcp_settle", A, 16, NONE},
    CommandRow{"plugins_mcp_test", A, 16, SOME},
    CommandRow{"plugins_mcp_undo", A, 16, SOME},
    CommandRow{"plugins_read", A, 16, SOME},
    CommandRow{"plugins_skill_add", A, 16, SOME},

    // 17. Remote hosts and SSH runner
    CommandRow{"machine_suggestions", A, 17, NONE},
    CommandRow{"remote_attach", A, 17, SOME},
    CommandRow{"remote_clone", A, 17, SOME},
    CommandRow{"remote_disconnect", A, 17, SOME},
    CommandRow{"remote_enter", A, 17, SOME},
    CommandRow{"remote_interrupt_if_frozen", A, 17, SOME},
    CommandRow{"remote_is_dir", A, 17, SOME},
    CommandRow{"remote_live_sessions", A, 17, SOME},
    CommandRow{"remote_probe", A, 17, SOME},
    CommandRow{"remote_submit", A, 17, SOME},
    CommandRow{"remote_hosts_load", S, 17, SOME},
    CommandRow{"remote_hosts_save", S, 17, SOME},

    // 18. Host file and git service
    CommandRow{"remote_link", S, 18, SOME},

    // 19. Host setup
    CommandRow{"setup_cancel", A, 19, SOME},
    CommandRow{"setup_clone", A, 19, SOME},
    CommandRow{"setup_connect", A, 19, SOME},
    CommandRow{"setup_create_key", A, 19, NONE},
    CommandRow{"setup_facts", A, 19, SOME},
    CommandRow{"setup_folders", A, 19, SOME},
    CommandRow{"setup_git_config_write", A, 19, SOME},
    CommandRow{"setup_git_scan", A, 19, SOME},
    CommandRow{"setup_git_test", A, 19, SOME},
    CommandRow{"setup_git_trust", A, 19, SOME},
    CommandRow{"setup_install", A, 19, SOME},
    CommandRow{"setup_public_key", A, 19, SOME},
    CommandRow{"setup_scan_host", A, 19, SOME},
    CommandRow{"setup_trust_host", A, 19, SOME},
    CommandRow{"setup_alias_lines", S, 19, SOME},
    CommandRow{"setup_alias_write", S, 19, SOME},
    CommandRow{"setup_git_config_lines", S, 19, SOME},
    CommandRow{"setup_key_page", S, 19, SOME},

    // 20. Moving work between computer and hosts
    CommandRow{"host_sync_bring", A, 20, SOME},
    CommandRow{"host_sync_freshen", A, 20, SOME},
    CommandRow{"host_sync_tick", A, 20, SOME},
    CommandRow{"remote_back_mark", A, 20, SOME},
    CommandRow{"remote_back_pending", A, 20, NONE},
    CommandRow{"remote_back_tx", A, 20, SOME},
    CommandRow{"remote_back_unmark", A, 20, SOME},
    CommandRow{"remote_end_moved", A, 20, SOME},
    CommandRow{"remote_move_back", A, 20, SOME},
    CommandRow{"remote_move_back_preflight", A, 20, SOME},
    CommandRow{"remote_move_group", A, 20, SOME},
    CommandRow{"remote_move_preflight", A, 20, SOME},
    CommandRow{"remote_move_tops", A, 20, SOME},

    // 21. Team keys and signed team actions
    CommandRow{"plan_publish", A, 21, SOME},
    CommandRow{"plan_release", A, 21, SOME},
    CommandRow{"plan_send_offered", A, 21, NONE},
    CommandRow{"plan_updates", A, 21, SOME},
    CommandRow{"task_propose_signed", A, 21, SOME},
    CommandRow{"worker_turn_on_signed", A, 21, SOME},

    // 22. Agent bus and team messaging
    CommandRow{"bus_agent_brief", A, 22, SOME},
    CommandRow{"bus_diaries", A, 22, NONE},
    CommandRow{"bus_lease_claim", A, 22, SOME},
    CommandRow{"bus_lease_release", A, 22, SOME},
    CommandRow{"bus_leases", A, 22, SOME},
    CommandRow{"members_list", A, 22, NONE},
    CommandRow{"team_chat_get", A, 22, SOME},
    CommandRow{"team_chat_offered", A, 22, NONE},
    CommandRow{"team_chat_post", A, 22, SOME},
    CommandRow{"team_chat_send_signed", A, 22, SOME},

    // 23. Orchestrator runtime
    CommandRow{"lead_token_create", A, 23, NONE},
    CommandRow{"lead_token_revoke", A, 23, NONE},
    CommandRow{"lead_token_status", A, 23, NONE},
    CommandRow{"orchestrator_load", S, 23, SOME},
    CommandRow{"orchestrator_save", S, 23, SOME},
    CommandRow{"queen_model", S, 23, SOME},
    CommandRow{"queen_reply", S, 23, SOME},
    CommandRow{"schedule_load", S, 23, SOME},
    CommandRow{"schedule_save", S, 23, SOME},

    // 25. Cloud link
    CommandRow{"cloud_connect_start", A, 25, SOME},
    CommandRow{"cloud_metrics_upload", A, 25, SOME},
    CommandRow{"cloud_runner_add", A, 25, SOME},
    CommandRow{"cloud_runner_remove", A, 25, SOME},
    CommandRow{"cloud_runners_list", A, 25, NONE},
    CommandRow{"cloud_sign_out", A, 25, NONE},
    CommandRow{"cloud_sync_state", A, 25, SOME},
    CommandRow{"cloud_unlink", A, 25, SOME},
    CommandRow{"cloud_connect_cancel", S, 25, SOME},
    CommandRow{"managed_config", S, 25, SOME},

    // 26. Shared tasks
    CommandRow{"worker_turn_on_plan", A, 26, SOME},

    // 27. Cloud, task and knowledge command surface
    CommandRow{"cloud_run_caps", A, 27, NONE},
    CommandRow{"cloud_run_events", A, 27, SOME},
    CommandRow{"cloud_run_fetch", A, 27, SOME},
    CommandRow{"cloud_run_list", A, 27, NONE},
    CommandRow{"cloud_run_start", A, 27, SOME},
    CommandRow{"cloud_run_status", A, 27, SOME},
    CommandRow{"cloud_run_stop", A, 27, SOME},
    CommandRow{"cloud_status", A, 27, SOME},
    CommandRow{"cloud_task_propose", A, 27, SOME},
    CommandRow{"cloud_task_show", A, 27, SOME},
    CommandRow{"cloud_tasks", A, 27, SOME},
    CommandRow{"cloud_vault_proof", A, 27, SOME},
    CommandRow{"computer_name", A, 27, NONE},
    CommandRow{"instance_version", A, 27, NONE},
    CommandRow{"local_task_propose", A, 27, SOME},
    CommandRow{"local_tasks", A, 27, SOME},
    CommandRow{"logbook_memory", A, 27, SOME},
    CommandRow{"logbook_query", A, 27, SOME},
    CommandRow{"pipelines_poll", A, 27, SOME},
    CommandRow{"queen_vault_state", A, 27, SOME},
    CommandRow{"task_act", A, 27, SOME},
    CommandRow{"task_bring", A, 27, SOME},
    CommandRow{"task_caps", A, 27, SOME},
    CommandRow{"task_priority", A, 27, SOME},
    CommandRow{"worker_resume", A, 27, NONE},
    CommandRow{"worker_state", A, 27, SOME},
    CommandRow{"ws_info", A, 27, SOME},

    // 28. Team stop and team decisions
    CommandRow{"decision_draft_save", A, 28, SOME},
    CommandRow{"decisions_read", A, 28, SOME},
    CommandRow{"team_stop_cloud", A, 28, SOME},
    CommandRow{"team_stop_cloud_release", A, 28, SOME},
    CommandRow{"team_stop_freeze", A, 28, SOME},
    CommandRow{"team_stop_live", A, 28, NONE},
    CommandRow{"team_stop_thaw", A, 28, SOME},
    CommandRow{"team_stop_local", S, 28, SOME},

    // 29. Usage, token ledger and model gateway
    CommandRow{"cloud_usage", A, 29, SOME},
    CommandRow{"exchange_audit", A, 29, NONE},
    CommandRow{"gateway_state", A, 29, SOME},
    CommandRow{"logbook_append", S, 29, SOME},
    CommandRow{"logbook_state_load", S, 29, SOME},
    CommandRow{"logbook_state_save", S, 29, SOME},

    // 30. Forges, pull-request review and pipelines
    CommandRow{"pr_review_detail", A, 30, SOME},
    CommandRow{"pr_review_me", A, 30, SOME},
    CommandRow{"pr_review_merge", A, 30, SOME},
    CommandRow{"pr_review_upload", A, 30, SOME},
    CommandRow{"pr_review_verdict", A, 30, SOME},

    // 31. Landing client
    CommandRow{"landing_answer", A, 31, SOME},
    CommandRow{"landing_open", A, 31, SOME},
    CommandRow{"landing_status", A, 31, SOME},
    CommandRow{"weave_land", A, 31, SOME},
    CommandRow{"weave_task_lands", A, 31, SOME},
    CommandRow{"landing_hotspots", S, 31, SOME},
    CommandRow{"landing_source", S, 31, SOME},
    CommandRow{"landing_source_set", S, 31, SOME},
    CommandRow{"landing_task", S, 31, SOME},

    // 32. Code editor files, search and media
    CommandRow{"answer_page_save", A, 32, SOME},
    CommandRow{"code_dir", A, 32, SOME},
    CommandRow{"code_read", A, 32, SOME},
    CommandRow{"code_stat", A, 32, SOME},
    CommandRow{"code_tree", A, 32, SOME},
    CommandRow{"code_write", A, 32, SOME},
    CommandRow{"media_excerpt", A, 32, SOME},
    CommandRow{"media_info", A, 32, SOME},
    CommandRow{"media_open", A, 32, SOME},
    CommandRow{"search_run", A, 32, SOME},
    CommandRow{"media_cancel", S, 32, SOME},

    // 33. Language servers
    CommandRow{"lsp_change", A, 33, SOME},
    CommandRow{"lsp_close", A, 33, SOME},
    CommandRow{"lsp_definition", A, 33, SOME},
    CommandRow{"lsp_hover", A, 33, SOME},
    CommandRow{"lsp_open", A, 33, SOME},
    CommandRow{"lsp_stop", A, 33, SOME},

    // 34. Knowledge, docs and memory views
    CommandRow{"doc_file", A, 34, SOME},
    CommandRow{"knowledge_anchor_file", A, 34, SOME},
    CommandRow{"knowledge_related", A, 34, SOME},
    CommandRow{"project_doc", A, 34, SOME},
    CommandRow{"project_docs", A, 34, SOME},
    CommandRow{"project_knowledge", A, 34, SOME},
    CommandRow{"queen_memory", A, 34, SOME},
    CommandRow{"queen_memory_forget", A, 34, SOME},

    // 35. Bus, usage, transcripts and media command surface
    CommandRow{"artifact_diff", A, 35, SOME},
    CommandRow{"attach_check", A, 35, SOME},
    CommandRow{"bus_cloud_post", A, 35, SOME},
    CommandRow{"bus_cloud_send_signed", A, 35, SOME},
    CommandRow{"bus_host_snapshot", A, 35, SOME},
    CommandRow{"bus_post", A, 35, SOME},
    CommandRow{"bus_snapshot", A, 35, SOME},
    CommandRow{"corvex_channel", A, 35, NONE},
    CommandRow{"corvex_watch", A, 35, SOME},
    CommandRow{"direct_messages", A, 35, NONE},
    CommandRow{"find_conversations", A, 35, SOME},
    CommandRow{"lifecycle_own", A, 35, SOME},
    CommandRow{"list_dir", A, 35, SOME},
    CommandRow{"model_credit", A, 35, NONE},
    CommandRow{"needs_you_items", A, 35, SOME},
    CommandRow{"open_artifact", A, 35, SOME},
    CommandRow{"open_link", A, 35, SOME},
    CommandRow{"project_root", A, 35, SOME},
    CommandRow{"queen_usage", A, 35, SOME},
    CommandRow{"read_artifact", A, 35, SOME},
    CommandRow{"recent_sessions", A, 35, NONE},
    CommandRow{"remote_presence", A, 35, SOME},
    CommandRow{"reveal_transcript", A, 35, SOME},
    CommandRow{"rewind_forget", A, 35, SOME},
    CommandRow{"rewind_fork_claude", A, 35, SOME},
    CommandRow{"rewind_points", A, 35, SOME},
    CommandRow{"session_activity", A, 35, SOME},
    CommandRow{"session_replay", A, 35, SOME},
    CommandRow{"sub_transcript", A, 35, SOME},
    CommandRow{"subagents", A, 35, SOME},
    CommandRow{"term_agent", A, 35, SOME},
    CommandRow{"token_account", A, 35, SOME},
    CommandRow{"token_ledger_close", A, 35, SOME},
    CommandRow{"token_ledger_tasks", A, 35, NONE},
    CommandRow{"touched_files", A, 35, SOME},
    CommandRow{"transcript", A, 35, SOME},
    CommandRow{"transcript_exists", A, 35, SOME},
    CommandRow{"worktree_top", A, 35, SOME},
};

static_assert(kCommands.size() == 371);

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace corvex::command
