// Answer cases of remote hosts and SSH runner (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::test {
namespace {

// The host, and a bare copy of the project it can clone.
void with_host_origin(AnswerPlace& p) {
    p.host();
    sh("git clone -q --bare '" + p.repo().string() + "' '" + (p.root() / "origin.git").string() + "'");
}

// The host, with a session "s-sweep" in the app's tmux server running `line`
// under a shell (an agent's pane: the shell has a child while it runs), which
// ends once the case's keys reach it (and the server with it).
void host_session(AnswerPlace& p, const std::string& line) {
    const Sshd& host = p.host();
    sh("ssh " + host.alias() + " \"tmux -L cloud new-session -d -s cloud-s-sweep -x 80 -y 24 '" + line + "'\"");
}

const AnswerCases g_hosts_cases{{
    {.command = "machine_suggestions"},
    {.command = "remote_disconnect", .payload = R"({"alias": "sweep"})"},
    {.command = "remote_is_dir", .payload = R"({"alias": "sweep", "path": "$REPO/README.md"})"},
    {.command = "remote_is_dir", .payload = R"({"alias": "$HOST", "path": "~/src/app"})", .name = "on_a_host",
     .prepare = [](AnswerPlace& p) { fs::create_directories(p.host().host_home() / "src/app"); }},
    {.command = "remote_live_sessions", .payload = R"({"alias": "sweep", "ids": []})"},
    {.command = "remote_probe", .payload = R"({"alias": "sweep"})"},
    {.command = "remote_hosts_load"},
    {.command = "remote_hosts_save", .payload = R"({"registry": "$0/registry"})", .before = {{"remote_hosts_load", "{}"}}},
    {.command = "remote_clone", .payload = R"({"alias": "$HOST", "url": "$ROOT/origin.git", "dest": "~/src/app"})",
     .prepare = with_host_origin},
    {.command = "remote_attach", .payload = R"({"host": "$HOST", "id": "s-sweep", "paths": ["$REPO/README.md"]})",
     .prepare = on_host},
    {.command = "remote_submit", .payload = R"({"host": "$HOST", "id": "s-sweep", "text": "hello host", "delayMs": 0})",
     .prepare = [](AnswerPlace& p) { host_session(p, "head -n 1; true"); }},
    {.command = "remote_enter", .payload = R"({"host": "$HOST", "id": "s-sweep"})",
     .prepare = [](AnswerPlace& p) { host_session(p, "head -n 1; true"); }},
    // A pane that never changes reads as frozen; the Escape it is sent ends it.
    {.command = "remote_interrupt_if_frozen", .payload = R"({"host": "$HOST", "id": "s-sweep"})",
     .prepare = [](AnswerPlace& p) { host_session(p, "stty raw -echo; head -c 1 >/dev/null"); }},
}};

}  // namespace
}  // namespace corvex::test
