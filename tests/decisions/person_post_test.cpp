// The person's posts carry this launch's app key in their header only when
// the launch has one, and the key is never written anywhere of ours.
#include "decisions/person_post.hpp"

#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "app_state/app_key.hpp"
#include "base/utf8.hpp"

namespace corvex::decisions {
namespace {

namespace fs = std::filesystem;

class PersonPost : public test::CompanionTest {};

// Each entry of headers is a pair of name and value. The sent name is lowered before it is
// compared, so name must be given in lower case. A header that is not there gives nullopt, which
// stays distinct from one sent with an empty value.
std::optional<std::string> header_of(const Json& request, const std::string& name) {
    for (const auto& pair : request["headers"])
        if (utf8::lower(pair[0].get<std::string>()) == name) return pair[1].get<std::string>();
    return std::nullopt;
}

// A folder that does not exist counts as holding nothing; the iterator would throw on it
// otherwise.
bool written_in(const fs::path& dir, const std::string& needle) {
    if (!fs::exists(dir)) return false;
    for (const auto& f : fs::recursive_directory_iterator(dir))
        if (f.is_regular_file() && test::read_file(f.path()).find(needle) != std::string::npos) return true;
    return false;
}

TEST_F(PersonPost, HeaderOnlyWithAKey) {
    const Json doc = {{"contract", "local-read/1"}, {"kind", "x.done"}};
    fake->scenario({{"service", {{"routes", {{{"method", "POST"}, {"path", "/v1/local/x"}, {"kind", "x.post"},
                                              {"json", doc}}}}}}});
    fake->start_service();

    // Cleared first, so that a key set earlier in this process cannot reach the first post.
    app_key::testing::set_key(std::nullopt);
    auto before = person_post("x.post", Json{{"a", 1}});
    ASSERT_TRUE(std::holds_alternative<instance::Posted::Answered>(before.outcome));
    // Sixty-four equal letters will hardly occur in a file by chance, so a hit in the search below
    // means the key itself was written.
    const std::string key(64, 'f');
    app_key::testing::set_key(key);
    auto after = person_post("x.post", Json{{"a", 2}});
    ASSERT_TRUE(std::holds_alternative<instance::Posted::Answered>(after.outcome));

    // The two posts run one after the other, so index 0 is the one without a key and index 1 the
    // one with it.
    const auto requests = fake->requests_to("/v1/local/x");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header_of(requests[0], "x-corvex-app-key"), std::nullopt);
    EXPECT_EQ(header_of(requests[1], "x-corvex-app-key"), key);
    EXPECT_EQ(requests[1]["body"], R"({"a":2})");
    EXPECT_FALSE(written_in(app_data(), key)) << "the key stays out of our files";
    app_key::testing::set_key(std::nullopt);
}

}  // namespace
}  // namespace corvex::decisions
