// Fuzz target: the readers of outside text in roles and session rights: the
// catalogue file, role records, the hook's answer, the brief's host probe,
// the host facts script's answer, cargo configuration lines and a task's
// feature list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "rights/builds.hpp"
#include "rights/host_facts.hpp"
#include "attach/hook_check.hpp"
#include "rights/rights_file.hpp"
#include "roles/brief.hpp"
#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto reg = roles::registry_from_text(text)) {
        // What the writer wrote reads back as an equal catalogue.
        auto again = roles::registry_from_text(roles::pretty(*reg));
        FUZZ_CHECK(again && *again == *reg);
        (void)roles::validate(std::move(*reg));
    }
    (void)roles::role_from_text(text);
    (void)roles::Repo::from_probe(text);
    (void)attach::probe_ok(text);
    (void)rights::remote_facts(text, "/home/u/src/app", 3, "/home/u/.local/share/cloud-remote", "ab", "cd");
    (void)rights::config_line_sets(text, "target-dir");
    rights::Facts facts;
    facts.top = "/w";
    facts.task = 1;
    facts.features = std::string(text);
    (void)rights::record(*roles::defaults().get("developer"), facts);
    return 0;
}
