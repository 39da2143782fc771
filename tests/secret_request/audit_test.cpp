/*
 * Checks what audit() writes to the logbook folder and what it does when it can't write. One test
 * appends two records and reads them back as JSON through records(), comparing them whole once the
 * field "t" is taken out. The other puts a plain file where the folder belongs and captures
 * standard error.
 */
#include "secret_request/audit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/fixtures.hpp"

namespace corvex::secret_request {
namespace {

namespace fs = std::filesystem;

class SecretAudit : public test::TempHomeTest {
protected:
    // Reads the lines of whatever files the folder holds, so a test need not know their names. A
    // missing folder gives an empty list.
    std::vector<Json> records() const {
        std::vector<Json> out;
        std::error_code ec;
        for (fs::directory_iterator it(root() / "logbook", ec), end; !ec && it != end; it.increment(ec)) {
            std::istringstream lines(test::read_file(it->path()));
            std::string line;
            while (std::getline(lines, line)) out.push_back(Json::parse(line));
        }
        return out;
    }
};

TEST_F(SecretAudit, RecordsLeaveOutWhatIsEmpty) {
    audit(root() / "logbook", "secret.requested", Who{"s-1", "Build", "worker", "/p"}, "TOKEN \u00b7 once \u00b7 to publish");
    // The empty label and project leave no "session" and no "project" field, rather than empty
    // ones.
    audit(root() / "logbook", "secret.denied", Who{"s-2", "", "queen", ""}, "TOKEN \u00b7 denied");
    auto got = records();
    ASSERT_EQ(got.size(), 2u);
    got[0].erase("t");
    got[1].erase("t");
    EXPECT_EQ(got[0].dump(), R"({"kind":"secret.requested","session":"Build","key":"s-1","project":"/p","tool":"cloud_request_secret","by":"worker","summary":"TOKEN · once · to publish"})");
    EXPECT_EQ(got[1].dump(), R"({"kind":"secret.denied","key":"s-2","tool":"cloud_request_secret","by":"queen","summary":"TOKEN · denied"})");
}

TEST_F(SecretAudit, AFailedAppendIsOneLineOnStandardError) {
    test::write_file(root() / "logbook", "a file where the folder should be");
    ::testing::internal::CaptureStderr();
    audit(root() / "logbook", "secret.denied", Who{"s-1", "", "worker", ""}, "TOKEN \u00b7 denied");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("logbook: ")) << err;
    // A second newline would mean that the failure had spread over several lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace corvex::secret_request
