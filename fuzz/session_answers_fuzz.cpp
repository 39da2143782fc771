// Fuzz target: the readers of what the session end's scripts, the janitor's
// hosts and the companion's worker book answer, of the janitor's files and
// the lifecycle file, and of process tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "hygiene/machines.hpp"
#include "hygiene/records.hpp"
#include "hygiene/retire.hpp"
#include "rights/holder.hpp"
#include "session_lifecycle/checks.hpp"
#include "session_lifecycle/cleanup.hpp"
#include "session_lifecycle/lifecycle_file.hpp"
#include "session_lifecycle/process_tree.hpp"

// Hands the whole text to one answer reader after another. Many results are dropped, since those
// readers only have to return, while the merge state, process tree, worker ids and normalised role
// are checked on any input, not just well-formed answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)session_lifecycle::keep_reason(session_lifecycle::inspect_answer(text));
    (void)session_lifecycle::ports_answer(text);
    auto state = session_lifecycle::merged_answer(text);
    FUZZ_CHECK(state == "open" || state == "merged" || state == "unmoved" || state == "unknown");
    (void)session_lifecycle::rework_answer(text);
    (void)rights::close_answer(text);
    (void)session_lifecycle::validate(text);

    // The root comes first even when the text has no row for it, so empty input must still give a
    // tree starting with 1.
    auto tree = session_lifecycle::tree_of(1, text);
    FUZZ_CHECK(!tree.empty() && tree.front() == 1);

    for (const auto& w : hygiene::book(text)) {
        FUZZ_CHECK(hygiene::valid_id(w.worker_id));
        (void)hygiene::role_tag(w.role);
        (void)hygiene::uses(hygiene::Use{w.host_app, w.role, std::string(text.substr(0, 16))}, w);
    }
    auto base = hygiene::norm_role(text);
    // Text with nothing usable, such as an empty one, must still give a name, and shortening to 32
    // must not leave a dash at the end.
    FUZZ_CHECK(!base.empty() && base.size() <= 32 && base.front() != '-' && base.back() != '-');
    (void)hygiene::session_tag(text);
    (void)hygiene::host_read_answer(text);
    (void)hygiene::host_retire_answer(text, {"wkr_a", "wkr_b"});
    return 0;
}
