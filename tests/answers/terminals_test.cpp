// Answer cases of session launch and the terminals (support/answer_cases.hpp).
// A terminal is a plain shell session in the project.
#include "support/answer_cases.hpp"

#include "support/build_paths.hpp"
#include "support/fake_claude.hpp"
#include "terminals/iterm.hpp"

namespace corvex::test {
namespace {

// This serves both as the payload of the spawn_session case and as the earlier step of the cases
// that need a running terminal. Those cases address it by the id "t-sweep", so a change of the id
// here has to be made in their payloads too, or they would act on a session that was never
// started.
const AnswerStep kShell{"spawn_session",
                        R"({"id": "t-sweep", "kind": "shell", "cwd": "$REPO", "resume": false, "cols": 80, "rows": 24})"};

// iTerm2's preferences in the home folder, read by the fake plutil (macOS's
// tool, which this system lacks) put in place of /usr/bin/plutil.
void iterm_preferences(AnswerPlace& p) {
    // "Default Bookmark Guid" selects the profile by its Guid, so the two G1 values have to stay
    // equal for "Night" to be the default one. The colour components mix <real> and <integer>
    // (0.5, 0.25 and 0 for the background), which makes the reader handle both number types in one
    // colour.
    write_file(iterm::plist_path(p.home()), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Default Bookmark Guid</key><string>G1</string>
<key>New Bookmarks</key><array>
  <dict><key>Guid</key><string>G1</string><key>Name</key><string>Night</string>
    <key>Normal Font</key><string>FiraCode-Regular 15</string>
    <key>Background Color</key><dict>
      <key>Red Component</key><real>0.5</real><key>Green Component</key><real>0.25</real>
      <key>Blue Component</key><integer>0</integer></dict>
    <key>Ansi 1 Color</key><dict>
      <key>Red Component</key><real>1</real><key>Green Component</key><real>0</real>
      <key>Blue Component</key><real>0</real></dict>
    <key>Option Key Sends</key><integer>2</integer>
  </dict>
</array></dict></plist>
)");
    // The path starts at the source tree, so the fake is found whatever the working directory of
    // the run.
    iterm::testing::set_plutil(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/plutil");
    // The replacement belongs to the iterm code and not to `p`, so it would outlive this case;
    // resetting it at the end keeps later cases in the same process off the fake.
    p.at_end([] { iterm::testing::set_plutil({}); });
}

// Where a command appears twice, `.name` tells the cases apart: load_avatar runs once after a save
// and once with nothing saved, and mac_pool_folder once for the project and once for a folder
// created under the pool. The resize goes from the 80 by 24 of the spawn to 100 by 30, so it is a
// real change. The workspace is JSON text inside a JSON string, hence the escaped quotes. Cases
// that open something on the desktop link a fake xdg-open first.
const AnswerCases g_terminals_cases{{
    {.command = "claude_version",
     .prepare = [](AnswerPlace& p) { p.claude().scenario({{"version", {{"stdout", "2.1.328 (Claude Code)\n"}}}}); }},
    {.command = "git_origin",
     .payload = R"({"root": "$REPO"})",
     .prepare = [](AnswerPlace& p) { GitRepo(p.repo()).git({"remote", "add", "origin", "https://example.com/team/app.git"}); }},
    {.command = "spawn_session", .payload = kShell.payload},
    {.command = "kill_pty", .payload = R"({"id": "t-sweep"})", .before = {kShell}},
    {.command = "detach_pty", .payload = R"({"id": "t-sweep"})", .before = {kShell}},
    {.command = "resize_pty", .payload = R"({"id": "t-sweep", "cols": 100, "rows": 30})", .before = {kShell}},
    {.command = "write_pty", .payload = R"({"id": "t-sweep", "data": "echo hi\n"})", .before = {kShell}},
    {.command = "quiet_sessions", .payload = R"({"sessions": [{"id": "t-sweep", "companion": null}]})",
     .before = {kShell}},
    {.command = "session_name", .payload = R"({"id": "t-sweep", "name": "Sweep"})", .before = {kShell}},
    {.command = "refresh_session_settings"},
    {.command = "sccache_status"},
    {.command = "share_give_id",
     .payload = R"({"root": "$REPO"})",
     .prepare = [](AnswerPlace& p) { GitRepo(p.repo()).git({"remote", "add", "origin", "https://example.com/team/app.git"}); }},
    {.command = "share_identity", .payload = R"({"root": "$REPO"})"},
    {.command = "load_avatar", .before = {{"save_avatar", R"({"data": "iVBORw0KGgo="})"}}},
    {.command = "load_avatar", .name = "none_saved"},
    {.command = "save_avatar", .payload = R"({"data": "iVBORw0KGgo="})"},
    {.command = "load_workspace", .before = {{"save_workspace", R"({"json": "{\"tabs\": []}"})"}}},
    {.command = "save_workspace", .payload = R"({"json": "{\"tabs\": []}"})"},
    {.command = "mac_pool_folder", .payload = R"({"cwd": "$REPO"})"},
    // A folder under the pool's default "~/build/mac-lanes".
    {.command = "mac_pool_folder", .payload = R"({"cwd": "$HOME/build/mac-lanes/app"})", .name = "in_the_pool",
     .prepare = [](AnswerPlace& p) { fs::create_directories(p.home() / "build/mac-lanes/app"); }},
    {.command = "queen_forget_conversation", .payload = R"({"session": "q-sweep"})"},
    {.command = "queen_sweep_conversation_configs", .payload = R"({"keep": ["q-sweep"]})"},
    {.command = "reveal", .payload = R"({"path": "$REPO/docs"})",
     .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
    {.command = "save_attachment", .payload = R"({"name": "a.txt", "data": "aGk="})"},
    {.command = "support_mail", .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
    {.command = "iterm_profile", .prepare = iterm_preferences},
}};

}  // namespace
}  // namespace corvex::test
