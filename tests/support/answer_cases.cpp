#include "support/answer_cases.hpp"

#include <ostream>

#include "support/build_paths.hpp"

namespace corvex::test {
namespace {

std::vector<AnswerCase>& cases() {
    static std::vector<AnswerCase> all;
    return all;
}

}  // namespace

AnswerCases::AnswerCases(std::vector<AnswerCase> more) {
    for (auto& c : more) cases().push_back(std::move(c));
}

const std::vector<AnswerCase>& all_answer_cases() { return cases(); }

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.command << (c.name.empty() ? "" : " (" + c.name + ")"); }

void on_host(AnswerPlace& place) { place.host(); }

void link_fake(AnswerPlace& place, const std::string& name, const std::string& as) {
    fs::create_directories(place.bin());
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / name, place.bin() / (as.empty() ? name : as));
}

}  // namespace corvex::test
