// The review's readers of forge output: patches and GitLab diff records cut
// into files, verdict comments, and package.json texts with conflicts.
// Whatever the bytes, nothing crashes and the caps and invariants hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "check.hpp"
#include "forges/client_read.hpp"
#include "forges/mr_update.hpp"
#include "forges/pipelines.hpp"
#include "forges/pr_review.hpp"

namespace {

void check_files(const std::vector<corvex::pr_review::FileDiff>& files) {
    FUZZ_CHECK(files.size() <= corvex::pr_review::kMaxFiles);
    for (const auto& f : files) {
        std::size_t lines = 0;
        for (const char c : f.diff) lines += c == '\n';
        FUZZ_CHECK(lines <= corvex::pr_review::kMaxDiffLines);
        FUZZ_CHECK(f.status == "renamed" || f.old_path.empty());
        FUZZ_CHECK(!f.truncated || lines == corvex::pr_review::kMaxDiffLines);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace r = corvex::pr_review;
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_files(r::split_patch(text));
    if (auto value = corvex::pipelines::json_of(text)) {
        check_files(r::gitlab_files({*value, *value}));
        corvex::pipelines::Mr mr;
        mr.author = "a";
        if (auto found = r::verdict_of(*value, std::string(40, 'a'), mr, std::string("me")))
            FUZZ_CHECK(found->word == "accept" || found->word == "changes");
    }
    (void)r::verdict_word(text);
    (void)r::names_head(text, std::string(40, 'a'));
    if (auto merged = corvex::mr_update::union_test_list(text)) FUZZ_CHECK(corvex::parse_json(*merged).has_value());
    for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        // A value read back from its written form is the same text.
        if (auto line = corvex::mr_update::test_line(std::string_view(text).substr(at, nl - at + 1))) {
            const auto again = corvex::parse_json(corvex::mr_update::json_string(line->value));
            FUZZ_CHECK(again && again->is_string() && again->get<std::string>() == line->value);
        }
    }
    return 0;
}
