// Fuzz target: the git driver's readers of outside text (git's porcelain
// status, log and worktree lists, remote addresses, forge client output,
// SSH command lines, paths and messages from the front end).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "forges/pr_forges.hpp"
#include "git/changes.hpp"
#include "git/facts.hpp"
#include "git/overview.hpp"
#include "git/pull_request.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The written answer text is the built values' text, whatever git said.
    const auto built = git::status_entries(text);
    const auto written = git::status_text(text);
    FUZZ_CHECK(written.files == built.files.dump());
    FUZZ_CHECK(written.branch == built.branch);
    (void)git::log_entries(text);
    (void)git::worktree_entries(text);
    (void)git::mask(text);
    (void)git::with_batch_mode(text);
    (void)git::tail(text, 12);
    (void)git::shown(text, 80);
    (void)git::first_url(text);
    (void)git::glab_project_path(text);
    (void)git::host_of(text);
    (void)git::remote_kind(text);
    (void)git::name_ok(text);
    (void)git::rel_ok(text);
    (void)git::clean_message(text);
    (void)git::clean_title(text);
    (void)git::clean_body(text);
    const size_t half = size / 2;
    (void)git::top_in_spelling(text.substr(0, half), text.substr(half), true);
    if (auto forge = pr_forges::parse(text)) (void)forge->api();
    return 0;
}
