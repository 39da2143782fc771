// What a Claude Code session on a host receives in place of this computer's
// settings: hook commands that read the receiver's address from curl files
// in the session's run folder on the host, the app's MCP servers replaced by
// a bridge program there, language-server plugins off and the host's work
// folders granted; and the files of that run folder, and the tmux server's
// configuration.
//
// The hosts never learn this computer's hook or agent token: the run
// folder's curl files and bridge carry only the remote token, which the
// channel socket (forwarded as app.sock) exchanges for the real ones.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::session_start {

// The configuration of the app's tmux server on hosts (17 lines).
std::string_view host_tmux_conf();

// Rewrites a hook settings text for a host. Hook commands that read their
// address with `-K '<local_curls>/<route>.curl'` (or name the receiver's
// URL with `token`) then read '<run>/<route>.curl'. Fails with "the
// session's settings still name this computer's channel" when the token, the
// receiver's port or a local curl file is left. A JSON object whose run
// folder lies in a home also gets that home's "src" and `orch` folders as
// additional directories.
std::expected<std::string, std::string> settings_for_remote(std::string_view text, std::uint16_t port,
                                                            std::string_view token, std::string_view local_curls,
                                                            std::string_view run, std::string_view orch);

// Sets each plugin id false in "enabledPlugins" (added when missing).
void lsp_off_remote(Json& settings, const std::vector<std::string>& ids);

// Replaces the app's own MCP servers ("http://127.0.0.1:<port>/agent|mcp...")
// by the bridge on the host.
std::expected<std::string, std::string> mcp_for_remote(std::string_view text, std::uint16_t port,
                                                       std::string_view run);

// The run folder of a host home, and the script that writes the files a
// Claude session's hooks and MCP bridge need there (rewritten at each start
// and reconnect).
std::string run_folder(std::string_view home);
std::string run_files_script(std::string_view home, const std::vector<std::pair<std::string, std::string>>& files);

// The run folder's files for a host session, (name, content), each to be
// written 0600 in the 0700 run folder: one curl configuration per hook route
// reaching the route through app.sock with the remote token, and bridge.py.
std::vector<std::pair<std::string, std::string>> run_files(std::string_view run, std::string_view remote_token);

}  // namespace corvex::session_start
