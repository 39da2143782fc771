// REST forges over real TLS: a certificate authority made per test with
// openssl, the fake forges (tests/fakes/forge-rest) serving a certificate it
// signed, and a `curl` wrapper first on the login PATH that runs the real
// curl with the test's authority and every connection sent to the fake
// (curl still checks the certificate against the forge's own name). A test
// repository on branch "topic" asks the fake credential helper
// (tests/fakes/git-credential-scenario) for its sign-in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "git/git_fixture.hpp"
#include "platform/process.hpp"

namespace corvex::test {

class RestForgeTest : public GitTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The names the forge certificate is made for.
    static const std::vector<std::string>& forge_names();

    fs::path tls() const { return root() / "tls"; }
    fs::path cred() const { return root() / "cred"; }
    fs::path repo() const { return root() / "r"; }
    fs::path requests_log() const { return root() / "requests.jsonl"; }
    fs::path argv_log() const { return root() / "curl-argv.log"; }

    // A key and a certificate for `names`, signed by the authority `ca`
    // ("ca" is the one curl trusts); gives the base path (".pem", ".key").
    fs::path make_cert(const std::string& name, const std::vector<std::string>& names, const std::string& ca = "ca");
    // Makes another certificate authority.
    void make_ca(const std::string& ca);

    // Starts the fake forges with `cert` (base path) and points curl at them.
    void start_forges(const fs::path& cert);
    // Points curl at a port where nothing listens.
    void point_at_closed_port();

    void forge_scenario(const Json& scenario);
    void credential_scenario(const Json& scenario);
    // The requests the fake forges received, in order.
    std::vector<Json> requests() const;
    // The questions the helper was asked.
    std::vector<Json> asked() const;
    // The body bytes of a logged request.
    static std::string body_of(const Json& request);

    void set_origin(const std::string& url);

private:
    std::vector<std::unique_ptr<process::Child>> m_servers;
    std::optional<ScopedEnv> m_cred_env;

protected:
    std::optional<GitRepo> m_repo;
};

// The JSON lines of a file.
std::vector<Json> json_lines(const fs::path& file);

}  // namespace corvex::test
