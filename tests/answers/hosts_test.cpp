// Answer cases of remote hosts and SSH runner (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::test {
namespace {

// The host, with its ~/src, where the app works.
void host_src(AnswerPlace& p) { fs::create_directories(p.host().host_home() / "src"); }

// A shell terminal on the host, and its end.
const AnswerStep kHostShell{
    "spawn_session", R"({"id": "t-host", "kind": "shell", "cwd": "~/src", "host": "$HOST", "resume": false, "cols": 80, "rows": 24})"};
const AnswerStep kHostEnd{"kill_pty", R"({"id": "t-host", "host": "$HOST"})"};

// The host, and a bare copy of the project it can clone.
void with_host_origin(AnswerPlace& p) {
    p.host();
    sh("git clone -q --bare '" + p.repo().string() + "' '" + (p.root() / "origin.git").string() + "'");
}

const AnswerCases g_hosts_cases{{
    {.command = "machine_suggestions"},
    {.command = "remote_disconnect", .payload = R"({"alias": "sweep"})"},
    {.command = "remote_is_dir", .payload = R"({"alias": "sweep", "path": "$REPO/README.md"})"},
    {.command = "remote_live_sessions", .payload = R"({"alias": "sweep", "ids": []})"},
    {.command = "remote_probe", .payload = R"({"alias": "sweep"})"},
    {.command = "remote_hosts_load"},
    {.command = "remote_hosts_save", .payload = R"({"registry": "$0/registry"})", .before = {{"remote_hosts_load", "{}"}}},
    {.command = "remote_clone", .payload = R"({"alias": "$HOST", "url": "$ROOT/origin.git", "dest": "~/src/app"})",
     .prepare = with_host_origin},
    {.command = "remote_enter", .payload = R"({"host": "$HOST", "id": "t-host"})", .before = {kHostShell},
     .prepare = host_src, .then = {kHostEnd}},
    {.command = "remote_interrupt_if_frozen", .payload = R"({"host": "$HOST", "id": "t-host"})", .before = {kHostShell},
     .prepare = host_src, .then = {kHostEnd}},
    {.command = "remote_attach", .payload = R"({"host": "$HOST", "id": "t-host", "paths": ["$REPO/README.md"]})",
     .before = {kHostShell}, .prepare = host_src, .then = {kHostEnd}},
}};

}  // namespace
}  // namespace corvex::test
