// Answer cases of remote hosts and SSH runner (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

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
}};

}  // namespace
}  // namespace corvex::test
