// Token totals of a session on a real host (the loopback sshd), read through
// the transcript's mirror in the app's data folder.
#include "orchestrator/queen_usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "remote/transcripts.hpp"
#include "support/sshd.hpp"

namespace corvex::queen_usage {
namespace {

// The reads pass through state kept outside the test object, such as the scans of queen_usage, so
// it is cleared before each test and the scans again afterwards.
class SessionTokensOnHost : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
        remote::testing::forget_found();
        queen_usage::testing::forget_scans();
    }
    void TearDown() override {
        // Comes before SshdTest::TearDown because the alias is still read from sshd.
        remote::disconnect(sshd->alias());
        hostfs::testing::reset();
        queen_usage::testing::forget_scans();
        SshdTest::TearDown();
    }
};

// Each turn has 1 cache read, 2 cache write and 3 output tokens, so those totals reveal how many
// messages were counted.
std::string turn(const std::string& id, std::uint64_t input) {
    return Json{{"type", "assistant"},
                {"timestamp", "2026-01-02T01:00"},
                {"message",
                 {{"id", id},
                  {"usage",
                   {{"input_tokens", input},
                    {"cache_read_input_tokens", 1},
                    {"cache_creation_input_tokens", 2},
                    {"output_tokens", 3}}}}}}
               .dump() +
           "\n";
}

TEST_F(SessionTokensOnHost, ReadsTheMirrorAndFollowsTheHostsTranscript) {
    const std::string id = "0123abcd-0000-4000-8000-00000000beef";
    const auto transcript = sshd->host_home() / ".claude/projects/-w-app" / (id + ".jsonl");
    test::write_file(transcript, turn("m1", 10) + turn("m1", 10) + turn("m2", 5));
    const SessionRef session{"/w/app", id, sshd->alias()};
    // m1 stands there twice but counts once: input is 10 + 5 = 15, and two messages give 2, 4 and
    // 6.
    EXPECT_EQ(session_tokens(session), (Tokens{15, 2, 4, 6}));
    // The host's transcript grows; the mirror follows and only the new line counts.
    {
        // The stream lives in its own block so that the line is flushed and the file closed before
        // the next read.
        std::ofstream f(transcript, std::ios::binary | std::ios::app);
        f << turn("m3", 100);
    }
    EXPECT_EQ(session_tokens(session), (Tokens{115, 3, 6, 9}));
    // A missing transcript gives no value, which differs from totals of zero.
    EXPECT_EQ(session_tokens({"/w/app", "0123abcd-0000-4000-8000-000000000000", sshd->alias()}), std::nullopt)
        << "no such transcript on the host";
}

}  // namespace
}  // namespace corvex::queen_usage
