/*
 * Gives REST forge tests a network of their own: certificates made with openssl, fake forge
 * processes, a curl wrapper and a git repository with a fake credential helper. The parts meet
 * through files under root(): scenario files tell the fakes what to answer, and logs in JSON lines
 * tell the test what they were asked. The file "port" links curl to a server. The wrapper reads it
 * again on every run, so start_forges and point_at_closed_port can redirect curl in the middle of
 * a test. One of these two has to run before code that calls curl, and start_forges needs a
 * certificate from make_cert.
 */
#include "forges/rest_fixture.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "forges/forge_http.hpp"
#include "support/sshd.hpp"

namespace corvex::test {

namespace {

// Builds the value of subjectAltName: {"a.test", "b.test"} gives "DNS:a.test,DNS:b.test".
std::string joined_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "DNS:" : ",DNS:") + n;
    return out;
}

// The first line the child writes, waited for up to 20 s.
std::string first_line(process::Child& child) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling in slices of 200 ms lets the deadline be checked again even when the child stays
    // silent. A timeout or an interrupted poll just goes round again.
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{child.stdout_fd().get(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(child.stdout_fd().get(), buf, sizeof buf);
        // End of output or a read error ends the wait early, for example when the child exits
        // before it prints.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // Without a newline this returns whatever arrived, possibly nothing. Text read after the first
    // newline is dropped.
    return got.substr(0, got.find('\n'));
}

}  // namespace

const std::vector<std::string>& RestForgeTest::forge_names() {
    static const std::vector<std::string> names = {"bitbucket.org", "api.bitbucket.org", "dev.azure.com",
                                                   "bitbucket.example.test", "gitea.example.test"};
    return names;
}

std::vector<Json> json_lines(const fs::path& file) {
    std::vector<Json> out;
    // A log that was never created reads as no entries, so a test can check that nothing was
    // asked.
    if (!fs::exists(file)) return out;
    const std::string text = read_file(file);
    for (size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        // A last line without a newline still counts, and blank lines are skipped: "{}\n\n[1]"
        // gives two values, from offsets 0 and 4.
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.push_back(Json::parse(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

void RestForgeTest::make_ca(const std::string& ca) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + ca + ".key -out " + ca +
           ".pem -days 2 -subj '/CN=Corvex test " + ca + "' -addext 'basicConstraints=critical,CA:TRUE' -addext "
           "'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null",
       tls());
}

fs::path RestForgeTest::make_cert(const std::string& name, const std::vector<std::string>& names,
                                  const std::string& ca) {
    // The extension file has to exist before the signing step reads it. The names go here because
    // clients check subjectAltName, not the CN, when both are present.
    write_file(tls() / (name + ".ext"), "subjectAltName=" + joined_names(names) +
                                            "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Makes the key and request first, then signs with the authority's key, so make_ca must have
    // run for `ca`. `names` must not be empty, as its first entry becomes the CN. The random
    // serial keeps certificates of one authority distinct without a serial file.
    sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
           name + ".csr -subj '/CN=" + names.front() + "' 2>/dev/null && openssl x509 -req -in " + name +
           ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial 0x$(openssl rand -hex 8) -days 2 -out " +
           name + ".pem -extfile " + name + ".ext 2>/dev/null",
       tls());
    return tls() / name;
}

void RestForgeTest::SetUp() {
    GitTest::SetUp();
    fs::create_directories(tls());
    fs::create_directories(cred());
    make_ca("ca");
    // Every connection goes to the fake, whatever the name; the certificate is
    // still checked against that name with the test's authority only.
    fake_program("curl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log().string() +
                             "'\nexec /usr/bin/curl \"$@\" --cacert '" + (tls() / "ca.pem").string() +
                             "' --connect-to \"::127.0.0.1:$(cat '" + (root() / "port").string() + "')\"\n");
    m_cred_env.emplace("CORVEX_FAKE_CREDENTIAL", cred().string());

    m_repo.emplace(repo());
    GitRepo& r = *m_repo;
    // The commit comes before the branch, so the initial branch and "topic" both exist and start
    // at the same commit.
    r.commit_file("a", "1");
    r.git({"checkout", "-q", "-b", "topic"});
    r.git({"config", "credential.helper",
           (fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "git-credential-scenario").string()});
    // The helper answers per repository, as many helpers can.
    r.git({"config", "credential.useHttpPath", "true"});
}

void RestForgeTest::TearDown() {
    for (auto& server : m_servers) server->terminate(std::chrono::milliseconds(500));
    m_servers.clear();
    // Limits outlive the fixture object, so they are put back here or one test's limits would
    // reach the next.
    pr_forges::testing::set_limits({});
    m_cred_env.reset();
    GitTest::TearDown();
}

// A second call starts another server and moves curl to it, while the earlier one runs on until
// TearDown. A failed ASSERT leaves this method but not the calling test.
void RestForgeTest::start_forges(const fs::path& cert) {
    process::Command cmd((fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "forge-rest").string(),
                         {cert.string() + ".pem", cert.string() + ".key", (root() / "forge-scenario.json").string(),
                          requests_log().string()});
    cmd.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(cmd));
    ASSERT_TRUE(child) << child.error().message;
    // Stored before the wait for the port, so TearDown also stops a server that never reported
    // one.
    m_servers.push_back(std::make_unique<process::Child>(std::move(*child)));
    const std::string port = first_line(*m_servers.back());
    ASSERT_FALSE(port.empty()) << "the fake forges did not start";
    write_file(root() / "port", port);
}

// Only the port file changes; servers already started keep running.
void RestForgeTest::point_at_closed_port() { write_file(root() / "port", std::to_string(Sshd::free_port())); }

void RestForgeTest::forge_scenario(const Json& scenario) {
    write_file(root() / "forge-scenario.json", scenario.dump());
}

void RestForgeTest::credential_scenario(const Json& scenario) { write_file(cred() / "scenario.json", scenario.dump()); }

std::vector<Json> RestForgeTest::requests() const { return json_lines(requests_log()); }

std::vector<Json> RestForgeTest::asked() const { return json_lines(cred() / "asked.jsonl"); }

std::string RestForgeTest::body_of(const Json& request) {
    auto bytes = base64::decode(request["body_b64"].get<std::string>());
    // A body that does not decode becomes visible text, so a comparison fails with a clue instead
    // of looking like an empty body. As an example, "e30=" gives "{}".
    return bytes ? *bytes : std::string("<bad base64>");
}

void RestForgeTest::set_origin(const std::string& url) {
    // Git refuses to add a remote that already exists, so this works once per repository.
    m_repo->git({"remote", "add", "origin", url});
}

}  // namespace corvex::test
