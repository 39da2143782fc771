/*
 * Checks how a closed session's workers are found and retired. A session id is hashed to an
 * eight-character tag that ends the role of its workers, and the first tests pin down that tag,
 * the role base before it and the rule by which an open session still uses a worker. The later
 * tests run retire_session on a Given, which plays a machine: it reads the book, picks the
 * candidates and asks the machine to retire them. Given records each request, so a test can also
 * prove that none was made.
 */
#include "hygiene/retire.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::hygiene {
namespace {

using namespace std::chrono_literals;

// The digest of `text` as b3sum computes it, in base32 like the tag.
std::string b3sum_tag(const std::string& text) {
    // Needs the b3sum tool on the path. Hashing with an outside program keeps the expected tag
    // independent of session_tag. The text goes in through standard input, and --no-names leaves
    // the digest alone on the line.
    process::Command c("b3sum", {"--no-names"});
    auto r = off_main::output_within(std::move(c), 10s, {.out_limit = std::nullopt, .input = text});
    EXPECT_TRUE(r && r->status.success());
    // Without a result, zeros keep the number parse below from throwing; the expectation above has
    // already failed the test.
    std::string hex = r ? r->out.substr(0, 64) : std::string(64, '0');
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    // Ten hex digits are 40 bits, which make exactly eight base32 characters of 5 bits, with no
    // padding.
    std::uint64_t bits = std::stoull(hex.substr(0, 10), nullptr, 16);  // the first 40 bits
    std::string out;
    // Takes the highest five bits first. Digits 0800000000 give 1 at shift 35 and 0 afterwards, so
    // the tag would be "baaaaaaa".
    for (int shift = 35; shift >= 0; shift -= 5) out.push_back(kAlphabet[(bits >> shift) & 31u]);
    return out;
}

TEST(SessionTags, TagsAreTheBlake3DigestInBase32) {
    for (const std::string& id : std::vector<std::string>{"abc", "3f2e-11aa", "é ü", std::string(300, 'z')}) {
        // The fixed prefix is part of the hashed text, so changing it changes every tag. The space
        // inside "é ü" is hashed as it stands; only the ends are trimmed.
        EXPECT_EQ(session_tag(id), b3sum_tag("corvex.cloud.session-agent.v1|" + id)) << id;
    }
    // White space around the id does not count; an id of white space has none.
    EXPECT_EQ(session_tag(" \tabc\n"), session_tag("abc"));
    EXPECT_EQ(session_tag("   "), std::nullopt);
    EXPECT_EQ(session_tag(""), std::nullopt);
}

TEST(SessionTags, RoleBasesAndTags) {
    const std::pair<std::string, std::string> bases[] = {
        {"Code  Reviewer!", "code-reviewer"},
        {"!!!", "general"},
        {"", "general"},
        {"--a__b--", "a-b"},
        {"Ünïcode Rôle", "n-code-r-le"},
        {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
        {"\u0130stanbul", "i-stanbul"},
        {std::string(31, 'a') + "-b", std::string(31, 'a')},
        {std::string(40, 'x'), std::string(32, 'x')},
    };
    for (const auto& [role, base] : bases) EXPECT_EQ(norm_role(role), base) << role;

    // The base is cut to 22 so that "-s" and the eight tag characters still fit in 32. Here the
    // 22nd character is the dash, which is trimmed, leaving 21.
    EXPECT_EQ(tagged_base("abcdefghijklmnopqrstu-wxyz"), "abcdefghijklmnopqrstu");
    EXPECT_EQ(tagged_base("short"), "short");

    // A tag is exactly eight characters from a-z and 2-7 after the last "-s". In
    // "coder-sabcdefgh-s1" the last "-s" leaves only "1", so the earlier, well-formed tag does not
    // count.
    const std::pair<std::string, std::optional<std::string>> tags[] = {
        {"coder-sabcdefgh", "abcdefgh"},
        {"coder-sabcdefg2", "abcdefg2"},
        {"-sabcdefgh", std::nullopt},          // "-s" starts the role
        {"coder-sabcdefg", std::nullopt},      // 7 characters
        {"coder-sabcdefghi", std::nullopt},    // 9 characters
        {"coder-sABCDEFGH", std::nullopt},
        {"coder-sabcdefg8", std::nullopt},
        {"a-sx-sabcdefgh", "abcdefgh"},        // the last "-s"
        {"coder-sabcdefgh-s1", std::nullopt},
    };
    for (const auto& [role, tag] : tags) EXPECT_EQ(role_tag(role), tag) << role;
}

BookWorker worker(const std::string& role, const std::string& app = "claude-code") {
    return BookWorker{.worker_id = "wkr_a1", .host_app = app, .role = role, .time = 0};
}

TEST(SessionTags, OpenSessionsUseTheirWorkers) {
    const std::string tag = *session_tag("s-1");
    const std::string long_base = "a-very-long-role-name-that-runs";  // cut to 22 with a "-" left at the cut
    struct Case {
        const char* name;
        // Filled in the order agent, role, session id.
        Use use;
        BookWorker worker;
        bool uses;
    };
    const Case cases[] = {
        {"the session's own worker", {std::nullopt, "Coder", "s-1"}, worker("coder-s" + tag), true},
        {"another session's worker", {std::nullopt, "Coder", "s-2"}, worker("coder-s" + tag), false},
        {"the role base cut to 22", {std::nullopt, long_base, "s-1"}, worker("a-very-long-role-name-s" + tag), true},
        {"Claude spares only claude-code", {"Claude", "coder", "s-1"}, worker("coder-s" + tag, "codex"), false},
        {"Claude spares claude-code", {" Claude ", "coder", "s-1"}, worker("coder-s" + tag), true},
        {"an unknown agent sets no condition", {"whatever", "coder", "s-1"}, worker("coder-s" + tag, "codex"), true},
        {"no session: the role base itself", {std::nullopt, "Coder", std::nullopt}, worker("coder"), true},
        {"no session: any tag on the tagged base", {std::nullopt, "Coder", " "}, worker("coder-sqqqqqqqq"), true},
        {"no session: another base", {std::nullopt, "Coder", std::nullopt}, worker("tester-sqqqqqqqq"), false},
        {"no role counts as general", {std::nullopt, std::nullopt, std::nullopt}, worker("general"), true},
    };
    // With a session id the tag must match too; without one, or with a blank one, any tag on the
    // right base counts as in use, so a worker that might belong to the session is spared.
    for (const auto& c : cases) EXPECT_EQ(uses(c.use, c.worker), c.uses) << c.name;
}

// A machine whose book and retire answers are given.
class Given final : public Machine {
public:
    // An empty key appears as "this machine" in messages; any other key is printed as the
    // machine's name.
    Given(std::string key, std::string book, bool retire) : m_key(std::move(key)), m_book(std::move(book)), m_retire(retire) {}
    std::string key() const override { return m_key; }
    std::expected<BookRead, std::string> read() override {
        if (!m_read_error.empty()) return std::unexpected(m_read_error);
        return BookRead{.text = m_book, .retire = m_retire};
    }
    std::expected<Failures, std::string> retire(const std::vector<std::string>& ids) override {
        // Recorded before the error check, so a refused request is still seen by the test.
        asked.push_back(ids);
        if (!m_retire_error.empty()) return std::unexpected(m_retire_error);
        Failures out;
        for (const auto& id : ids) {
            // Only failures are returned; an id that is absent from the answer counts as retired.
            // `failing` fails single ids, m_retire_error the whole request.
            if (failing.contains(id)) out.emplace_back(id, failing.at(id));
        }
        return out;
    }

    std::string m_key;
    std::string m_book;
    bool m_retire;
    std::string m_read_error;
    std::string m_retire_error;
    std::map<std::string, std::string> failing;
    std::vector<std::vector<std::string>> asked;
};

std::string book_of(const std::vector<Json>& workers) { return Json{{"workers", workers}}.dump(); }

Json w(const std::string& id, const std::string& role, std::uint64_t at, const std::string& app = "claude-code") {
    return Json{{"worker_id", id}, {"host_app", app}, {"role", role}, {"registered_at", at}};
}

TEST(RetireSession, RetiresTheClosedSessionsWorkersRegisteredBeforeTheClose) {
    const std::string role = "coder-s" + *session_tag("s-1");
    // The close is at 500, so 501 is too late. The app "cor-vex", the tag of s-2 and the capital
    // in "wkr_Bad" rule out three more, and the second wkr_old is a duplicate. That leaves wkr_old
    // and wkr_kept, in book order.
    Given m("", book_of({w("wkr_old", role, 100), w("wkr_late", role, 501), w("wkr_comp", role, 1, "cor-vex"),
                         w("wkr_other", "coder-s" + *session_tag("s-2"), 1), w("wkr_kept", role, 2),
                         w("wkr_old", role, 1), w("wkr_Bad", role, 1)}),
            true);
    m.failing["wkr_kept"] = "busy";
    ::testing::internal::CaptureStderr();
    auto out = retire_session(m, "s-1", {}, 500);
    auto err = ::testing::internal::GetCapturedStderr();
    // Both ids travel in one request, and retire_session does not send a failed id again itself.
    ASSERT_EQ(m.asked.size(), 1u);
    EXPECT_EQ(m.asked[0], (std::vector<std::string>{"wkr_old", "wkr_kept"}));
    EXPECT_EQ(out.retired, std::vector<std::string>{"wkr_old"});
    EXPECT_EQ(out.failed, (Failures{{"wkr_kept", "busy"}}));
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(err,
              "hygiene: retiring wkr_kept on this machine failed twice: busy\n"
              "hygiene: session closed on this machine: retired wkr_old\n");
}

TEST(RetireSession, KeptSessionsAndMissingSupportRetireNothing) {
    const std::string role = "coder-s" + *session_tag("s-1");
    Given m("build-1", book_of({w("wkr_a", role, 1)}), true);
    // An open session that names the same role and id uses the worker.
    auto spared = retire_session(m, "s-1", {Use{std::nullopt, "Coder", "s-1"}}, 500);
    EXPECT_TRUE(spared.retired.empty());
    EXPECT_TRUE(m.asked.empty());

    Given old("build-1", book_of({w("wkr_a", role, 1)}), false);
    ::testing::internal::CaptureStderr();
    // The capture spans both calls: each returns the error, but the notice is printed only once.
    EXPECT_EQ(retire_session(old, "s-1", {}, 500).error, "unsupported");
    EXPECT_EQ(retire_session(old, "s-1", {}, 500).error, "unsupported");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hygiene: Corvex on build-1 has no `cloud worker retire` yet; workers are not retired there until it "
              "does\n");
    EXPECT_TRUE(old.asked.empty());

    Given unreadable("build-2", "", true);
    unreadable.m_read_error = "build-2 did not answer within 20 s";
    EXPECT_EQ(retire_session(unreadable, "s-1", {}, 500).error, "build-2 did not answer within 20 s");
    // Nothing to retire: the read is not even needed for a blank id.
    EXPECT_EQ(retire_session(unreadable, "  ", {}, 500).error, std::nullopt);
}

TEST(RetireSession, ARetireErrorFailsEveryCandidate) {
    const std::string role = "coder-s" + *session_tag("s-1");
    Given m("", book_of({w("wkr_a", role, 1), w("wkr_b", role, 2)}), true);
    m.m_retire_error = "cor-vex did not answer in time";
    ::testing::internal::CaptureStderr();
    auto out = retire_session(m, "s-1", {}, 500);
    // A failed request gives one line with the count, not one line per worker, while `failed`
    // still lists both.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hygiene: retiring 2 worker(s) on this machine failed twice: cor-vex did not answer in time\n");
    EXPECT_TRUE(out.retired.empty());
    EXPECT_EQ(out.failed.size(), 2u);
}

}  // namespace
}  // namespace corvex::hygiene
