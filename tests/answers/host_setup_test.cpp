// Answer cases of host setup (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include <pwd.h>
#include <unistd.h>

#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::test {
namespace {

// "$GITURL": a git server the host reaches, the fixture's own SSH server.
void git_server(AnswerPlace& p) {
    const Sshd& host = p.host();
    p.set("GITURL", "ssh://" + host.user() + "@127.0.0.1:" + std::to_string(host.port()) + p.repo().string());
}

// The host, whose `ssh` reads the host home's ~/.ssh/config (OpenSSH reads
// the passwd home's, which on this machine is not the host's).
void host_ssh(AnswerPlace& p) {
    const Sshd& host = p.host();
    // Only the folder is made here; the config file in it is not.
    fs::create_directories(host.host_home() / ".ssh");
    // The absolute path keeps the wrapper from finding itself through PATH and looping. HOME is
    // escaped for the C++ string only, so it expands when the wrapper runs, and the quoted "$@"
    // passes each argument on whole.
    write_file(host.host_bin() / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
    // Replaces the whole mode with 0700, since a script without the execute bit cannot be run by
    // name.
    fs::permissions(host.host_bin() / "ssh", fs::perms::owner_all, fs::perm_options::replace);
}

// A payload value such as $0/0/fingerprint is a path into an earlier answer: the first `before`
// call, its element 0, that element's fingerprint. The trust rows thus confirm what the scan just
// reported.
const AnswerCases g_host_setup_cases{{
    {.command = "setup_cancel", .payload = R"({"job": "sweep"})"},
    {.command = "setup_connect", .payload = R"({"target": "sweep"})"},
    {.command = "setup_create_key"},
    {.command = "setup_alias_lines", .payload = R"({"name": "sweep", "host": "sweep", "user": "sweep", "port": 1})"},
    {.command = "setup_facts", .payload = R"({"alias": "$HOST"})", .prepare = on_host},
    {.command = "setup_folders", .payload = R"({"alias": "$HOST"})", .prepare = on_host},
    {.command = "setup_git_test", .payload = R"({"alias": "$HOST", "urls": []})", .prepare = on_host},
    {.command = "setup_git_config_lines", .payload = R"({"hosts": ["github.com"]})"},
    {.command = "setup_public_key", .payload = R"({"path": "$HOME/.ssh/id_sweep.pub"})",
     .prepare =
         [](AnswerPlace& p) {
             // The options keep ssh-keygen from stopping to ask for a passphrase or a file name.
             // It writes the .pub file beside the private key, and that is the file the payload
             // names.
             sh("mkdir -p '" + (p.home() / ".ssh").string() + "' && ssh-keygen -q -t ed25519 -N '' -f '" +
                (p.home() / ".ssh/id_sweep").string() + "'");
         }},
    {.command = "setup_clone", .payload = R"({"alias": "$HOST", "job": "j-sweep", "url": "$ROOT/origin.git", "dest": "~/src/app"})",
     .prepare =
         [](AnswerPlace& p) {
             p.host();
             // The clone must land at $ROOT/origin.git, the url in the payload. A plain path works
             // as a url because the host is this same machine.
             sh("git clone -q --bare '" + p.repo().string() + "' '" + (p.root() / "origin.git").string() + "'");
         }},
    {.command = "setup_key_page", .payload = R"({"url": "git@github.com:team/repo.git", "kind": "deploy"})",
     .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
    {.command = "setup_scan_host", .payload = R"({"target": "$HOST"})", .prepare = on_host},
    {.command = "setup_trust_host", .payload = R"({"target": "$HOST", "fingerprint": "$0/0/fingerprint"})",
     .before = {{"setup_scan_host", R"({"target": "$HOST"})"}}, .prepare = on_host},
    {.command = "setup_alias_write", .payload = R"({"name": "sweep-alias", "host": "127.0.0.1", "user": "$ME", "port": 2222})",
     .prepare =
         [](AnswerPlace& p) {
             // The SSH fixture's client reads the test's ~/.ssh/config.
             p.host();
             // The login name comes from the passwd entry of the real user id, so it does not
             // depend on USER being set.
             p.set("ME", ::getpwuid(::getuid())->pw_name);
         }},
    {.command = "setup_git_config_write", .payload = R"({"alias": "$HOST", "hosts": ["git.example"]})", .prepare = host_ssh},
    {.command = "setup_install", .payload = R"({"alias": "$HOST", "job": "j-sweep", "what": "git_key"})", .prepare = on_host},
    {.command = "setup_git_scan", .payload = R"({"alias": "$HOST", "url": "$GITURL"})", .prepare = on_host,
     .during = git_server},
    {.command = "setup_git_trust", .payload = R"({"alias": "$HOST", "url": "$GITURL", "fingerprint": "$0/0/fingerprint"})",
     .before = {{"setup_git_scan", R"({"alias": "$HOST", "url": "$GITURL"})"}}, .prepare = on_host, .during = git_server},
}};

}  // namespace
}  // namespace corvex::test
