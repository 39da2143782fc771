/*
 * Holds the shared list of sweep cases and the helpers those cases use to set up their place.
 * AnswerCases objects append to one process-wide list during static initialisation, and
 * all_answer_cases() hands that list out by reference. The other functions write fake scenarios,
 * transcripts or links into an AnswerPlace before the command runs. Helpers that change state of
 * the whole process register its undoing with at_end, so one case does not leak into the next.
 */
#include "support/answer_cases.hpp"

#include <cctype>
#include <ostream>

#include "app_state/app_key.hpp"
#include "chat_key/keys.hpp"
#include "chat_key/seed_vault.hpp"
#include "command/frame.hpp"
#include "companion/data_dir.hpp"
#include "support/build_paths.hpp"
#include "support/fake_corvex.hpp"
#include "support/memory_vault.hpp"

namespace corvex::test {
namespace {

// A function-local static is built on first use, so AnswerCases objects in other source files can
// add to it whatever order their static initialisers run in.
std::vector<AnswerCase>& cases() {
    static std::vector<AnswerCase> all;
    return all;
}

}  // namespace

AnswerCases::AnswerCases(std::vector<AnswerCase> more) {
    for (auto& c : more) cases().push_back(std::move(c));
}

const std::vector<AnswerCase>& all_answer_cases() { return cases(); }

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase. A case of "code_read" named "empty" prints as "code_read (empty)".
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.command << (c.name.empty() ? "" : " (" + c.name + ")"); }

void on_host(AnswerPlace& place) { place.host(); }

void signing_team(AnswerPlace& place, const Json& routes) {
    constexpr const char* kInstance = "0123abcd-0123-4567-89ab-0123456789ab";
    // The vault is swapped before any key is asked for, so the three keys below are made in
    // memory; at_end puts null back when the case ends.
    chat_key::set_seed_vault_for_tests(std::make_shared<MemoryVault>());
    place.at_end([] { chat_key::set_seed_vault_for_tests(nullptr); });
    FakeCorvex& companion = place.companion();
    app_key::at_launch(instance::data_dir());
    auto chat = chat_key::this_computer();
    auto optin = chat_key::optin_this_computer();
    auto task = chat_key::task_propose_this_computer();
    if (!chat || !optin || !task) {
        ADD_FAILURE() << "this computer's keys were not made";
        return;
    }
    // The team holds the public halves of the keys just made, and the status below repeats the
    // same instance id, so both describe this computer.
    const Json team = {{"instance_id", kInstance},
                       {"chat_public_key", chat->public_key_b64()},
                       {"optin_public_key", optin->public_key_b64()},
                       {"task_public_key", task->public_key_b64()}};
    const Json status = {{"args", {"cloud", "status", "--json"}},
                         {"json", {{"connected", true}, {"available", true}, {"instance", {{"id", kInstance}}},
                                   {"user", {{"id", "u"}}}}}};
    companion.scenario({{"team", team}, {"cli", Json::array({status})}, {"service", {{"routes", routes}}}});
    companion.start_service();
}

void no_thread_for_the_work(AnswerPlace& place) {
    // The count belongs to the whole process: 1 refuses the next start, and setting 0 at the end
    // clears a refusal that was never used up.
    command::frame::testing::refuse_starts(1);
    place.at_end([] { command::frame::testing::refuse_starts(0); });
}

void answer_calls(AnswerPlace& place, const std::string& text) {
    place.companion().scenario({{"cli", {{{"args", {"call"}}, {"match", "prefix"}, {"stdout", text}}}}});
}

void cli_read(AnswerPlace& place, const std::string& kind, const std::vector<std::string>& words, const Json& doc) {
    place.companion().scenario(
        {{"cli", Json::array({{{"args", {"capabilities", "--json"}}, {"json", {{"kinds", {kind}}}}},
                              {{"args", words}, {"match", "prefix"}, {"json", doc}}})}});
}

Json read_doc(const std::string& kind, Json more) {
    // Both members overwrite whatever `more` held under these names. A null `more` turns into an
    // object here, while an array or a string makes operator[] throw.
    more["contract"] = "local-read/1";
    more["kind"] = kind;
    return more;
}

Json read_refusal(const std::string& message) {
    return {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "not_found"}, {"message", message}}}};
}

void claude_transcript(AnswerPlace& place, const std::string& id) {
    std::string slug = place.repo().string();
    // Each byte that is not a letter or digit becomes a dash, so "/tmp/my.repo" gives
    // "-tmp-my-repo". The cast matters because isalnum is undefined for negative char values.
    for (char& c : slug) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    auto line = [&](const std::string& type, const std::string& uuid, const Json& content) {
        Json doc = {{"type", type},
                    {"uuid", uuid},
                    {"timestamp", "2026-01-01T10:00:00Z"},
                    {"sessionId", id},
                    {"cwd", place.repo().string()},
                    {"message", {{"role", type}, {"content", content}}}};
        // dump() without an indent escapes line breaks inside strings, so each record stays on one
        // line as JSONL needs.
        return doc.dump() + "\n";
    };
    std::string text = line("user", "u0", "What is in the log?");
    text += line("assistant", "a1",
                 Json::array({{{"type", "tool_use"}, {"id", "b1"}, {"name", "Bash"}, {"input", {{"command", "cat log"}}}}}));
    // A tool's result travels in a user record, and its tool_use_id repeats "b1" from the record
    // before to pair the two.
    text += line("user", "u1", Json::array({{{"type", "tool_result"}, {"tool_use_id", "b1"}, {"content", std::string(5000, 'x')}}}));
    text += line("assistant", "a2", Json::array({{{"type", "text"}, {"text", "The log has two lines."}}}));
    write_file(place.home() / ".claude" / "projects" / slug / (id + ".jsonl"), text);
}

void link_fake(AnswerPlace& place, const std::string& name, const std::string& as) {
    fs::create_directories(place.bin());
    // create_symlink throws when the name already exists, so a case can link each name only once.
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / name, place.bin() / (as.empty() ? name : as));
}

}  // namespace corvex::test
