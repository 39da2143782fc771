// Host keys and the connection test against the real sshd fixture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "remote_setup/connect.hpp"
#include "remote_setup/host_keys.hpp"
#include "support/sshd.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupHostKeys : public test::SshdTest {
protected:
    test::SshdOptions sshd_options() const override { return {.trust_host_key = false, .authorize_client_key = true}; }
};

TEST_F(SetupHostKeys, ScanTrustThenConnect) {
    const std::string target = sshd->alias();
    auto before = connect(target);
    EXPECT_EQ(before.diagnosis.kind, "hostkey_unknown") << before.diagnosis.detail;
    EXPECT_EQ(before.diagnosis.say,
              "This computer has never seen sshd-test before. Check its fingerprint once, then the app trusts it.");
    EXPECT_EQ(before.resolved.port, sshd->port());
    EXPECT_EQ(before.resolved.hostname, "127.0.0.1");

    EXPECT_EQ(trust_host(target, "SHA256:x"), "Scan the host key first.");
    auto keys = scan_host(target);
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 1u) << "the fixture's server has one ed25519 key";
    EXPECT_EQ((*keys)[0].kind, "ED25519");
    EXPECT_TRUE((*keys)[0].fingerprint.starts_with("SHA256:"));
    EXPECT_EQ((*keys)[0].known_as, std::nullopt);

    EXPECT_EQ(trust_host(target, "SHA256:notit"), "That fingerprint is not the one scanned. Scan again.");
    EXPECT_FALSE(fs::exists(sshd->known_hosts()));
    test::write_file(sshd->known_hosts(), "# mine");
    EXPECT_EQ(trust_host(target, (*keys)[0].fingerprint), std::nullopt);
    const std::string text = test::read_file(sshd->known_hosts());
    EXPECT_TRUE(text.starts_with("# mine\n[127.0.0.1]:" + std::to_string(sshd->port()) + " ssh-ed25519 ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(trust_host(target, (*keys)[0].fingerprint), "Scan the host key first.") << "a trust needs a new scan";

    auto after = connect(target);
    EXPECT_EQ(after.diagnosis.kind, "ok") << after.diagnosis.detail;
    EXPECT_EQ(after.diagnosis.say, "Connected to sshd-test.");
    EXPECT_EQ(after.target->dest, "sshd-test");
}

TEST_F(SetupHostKeys, KeysAndPorts) {
    // Trusted now; the key is refused, then there is none to offer.
    sshd->trust_host_key();
    sshd->refuse_client_key();
    auto refused = connect(sshd->alias());
    EXPECT_EQ(refused.diagnosis.kind, "key_refused") << refused.diagnosis.detail;
    EXPECT_FALSE(refused.diagnosis.offered.empty());
    EXPECT_EQ(refused.diagnosis.methods, std::vector<std::string>{"publickey"});
    fs::remove(sshd->client_key());
    fs::remove(sshd->client_key().string() + ".pub");
    auto none = connect(sshd->alias());
    EXPECT_EQ(none.diagnosis.kind, "no_key") << none.diagnosis.detail;

    // Nothing listens: refused.
    const auto closed = test::Sshd::free_port();
    auto closed_run = connect("127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(closed_run.diagnosis.kind, "refused");
    EXPECT_EQ(closed_run.diagnosis.say,
              "127.0.0.1 is there, but nothing answers on its SSH port. Is the SSH server running, and is it the right "
              "port?");

    // A listener that never speaks: the whole test's limit ends it.
    UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(silent.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &len);
    auto hung = connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 1500ms);
    EXPECT_EQ(hung.diagnosis.kind, "timeout");
    EXPECT_TRUE(hung.diagnosis.detail.ends_with("did not answer within 1 s")) << hung.diagnosis.detail;
    EXPECT_LT(hung.ms, 5000u);

    auto input = connect("-oProxyCommand=x");
    EXPECT_EQ(input.diagnosis.kind, "input");
    EXPECT_EQ(input.to_json()["target"], nullptr);
}

TEST(SetupDiagnosis, CannedOutputs) {
    struct Row {
        std::string err;
        bool finished;
        int status;
        std::string kind;
    };
    const Row rows[] = {
        {"", true, 0, "ok"},
        {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nPermission denied (publickey).", true, 255,
         "hostkey_changed"},
        {"Host key verification failed.", true, 255, "hostkey_unknown"},
        {"ssh: Could not resolve hostname nope: Name or service not known", true, 255, "dns"},
        {"ssh: connect to host h port 22: Connection refused", true, 255, "refused"},
        {"ssh: connect to host h port 22: Connection timed out", true, 255, "timeout"},
        {"debug1: Authentications that can continue: publickey,password\n"
         "debug1: Authentications that can continue: password\nuser@h: Permission denied (password).",
         true, 255, "password_only"},
        {"debug1: Authentications that can continue: publickey\nuser@h: Permission denied (publickey).", true, 255,
         "no_key"},
        {"debug1: Offering public key: /k ED25519 SHA256:x\ndebug1: Authentications that can continue: publickey\n"
         "Permission denied (publickey).",
         true, 255, "key_refused"},
        {"debug1: Authenticated using \"publickey\" with partial success.", true, 255, "two_factor"},
        {"debug1: only debug\n", true, 1, "other"},
    };
    for (const auto& r : rows) EXPECT_EQ(diagnose("h", r.err, r.finished, r.status).kind, r.kind) << r.err;
    EXPECT_EQ(diagnose("h", "debug1: only debug\n", true, 1).say, "h did not let the app in.");
    auto d = diagnose("h", "a\n\nb\ndebug1: x\nc https://u:secret@git.example/x\n", true, 1);
    EXPECT_EQ(d.detail, "a\nb\nc https://***@git.example/x");
    EXPECT_EQ(d.say, "c https://***@git.example/x") << "credentials never reach the front end";
}

TEST(SetupKnownAs, PublishedForgeKeys) {
    const std::string gh = "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU";
    EXPECT_EQ(known_as("github.com", gh), "GitHub");
    EXPECT_EQ(known_as("ssh.github.com", gh), "GitHub");
    EXPECT_EQ(known_as("evilgithub.com", gh), std::nullopt);
    EXPECT_EQ(known_as("box", gh), std::nullopt);
    EXPECT_EQ(confirmed_line({{"l1", HostKey{"ED25519", "SHA256:a", {}}}, {"l2", HostKey{"RSA", "SHA256:a", {}}}},
                             "SHA256:a")
                  .error(),
              "The scan named that key twice; nothing was written.");
    EXPECT_EQ(keygen_line("256 SHA256:abc host (ED25519)\n"), (std::pair<std::string, std::string>{"ED25519", "SHA256:abc"}));
    EXPECT_EQ(keygen_line("256 MD5:abc host (ED25519)\n"), std::nullopt);
    EXPECT_EQ(keygen_line("256 SHA256:a h (A)\n256 SHA256:b h (B)\n"), std::nullopt);
}

}  // namespace
}  // namespace corvex::remote_setup
