/*
 * Hands out a gateway key as a one-shot process and builds the command line that starts it.
 * helper_command puts the refusal record's path into that line, helper_main gets it back as its
 * first argument and passes its reading to record_refusal, and card later joins a remembered
 * refusal with the usage document into a view. The executable hook is the only state kept here,
 * under its own mutex.
 */
#include "gateway_state/helper.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/utf8.hpp"
#include "gateway_state/gateway_state.hpp"
#include "platform/platform.hpp"
#include "usage_state/usage_state.hpp"

namespace corvex::gateway_state {
namespace {

std::mutex g_helper_exe_mutex;
std::function<std::optional<std::filesystem::path>()> g_helper_exe;

// Characters that would change what a POSIX shell makes of a double-quoted
// word: the quote ends it, "$" and "`" expand, "\\" escapes, line ends split
// the command; "%" would expand in the Windows form of the same line.
bool helper_quotable(const std::string& text) {
    if (text.empty() || !utf8::valid(text)) return false;
    return text.find_first_of("\n\r\"$%`\\") == std::string::npos;
}

void helper_write(std::FILE* to, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

// The pointer points into doc, so doc must outlive it; null stands for a missing key as well as
// for a doc that is no object.
const Json* helper_member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

}  // namespace

int helper_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    const std::int64_t now = now_us();
    auto [reading, key] = [&]() -> std::pair<Json, std::optional<GatewayKey>> {
        auto output = ask_for_key();
        if (!output) return {failed(), std::nullopt};
        return parse(*output, now);
    }();
    if (!args.empty()) {
        const std::filesystem::path record(args.front());
        // A relative path or another file name is skipped silently: the record goes unwritten, yet
        // the key or the error line still comes out.
        if (record.is_absolute() && record.filename() == kRecordName) record_refusal(record, reading, now);
    }
    if (key) {
        helper_write(out, key->key + "\n");
        return 0;
    }
    helper_write(err, why_not(state_of(reading)) + std::string(kHelperEnding) + "\n");
    return 1;
}

std::optional<std::string> helper_command() {
    std::optional<std::filesystem::path> exe;
    {
        std::lock_guard lock(g_helper_exe_mutex);
        // The hook runs with the mutex held, so it must not call set_executable, which takes the
        // same non-recursive mutex.
        exe = g_helper_exe ? g_helper_exe() : platform::running_executable();
    }
    if (!exe) return std::nullopt;
    const std::string exe_text = exe->string();
    if (!helper_quotable(exe_text)) return std::nullopt;
    std::string line = "\"" + exe_text + "\" gateway-key";
    if (auto path = record_path()) {
        const std::string record = path->string();
        if (helper_quotable(record)) line += " \"" + record + "\"";
    }
    return line;
}

Json card(bool force) {
    const Json usage = usage_state::state(force);
    const auto refusal = active_refusal();
    const Json* ok = helper_member(usage, "ok");
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) return failed();
    const Json* credit = helper_member(usage, "model_credit");
    if (credit && credit->is_object() && usage_state::no_model_credit(*credit)) return unavailable();
    const Json* state = credit ? helper_member(*credit, "state") : nullptr;
    if (!state || !state->is_string()) return unavailable();
    // A hard stop wins over a remembered refusal. Of the refusals only not_configured makes the
    // view unavailable; the others keep it available and show their own text as the state.
    if (state->get_ref<const std::string&>() == "hard") return view(true, true, "stopped", "top_up");
    if (!refusal) return view(true, true, "ready");
    if (*refusal == "not_configured") return view(true, false, "not_configured");
    return view(true, true, *refusal);
}

namespace testing {

void set_executable(std::function<std::optional<std::filesystem::path>()> exe) {
    std::lock_guard lock(g_helper_exe_mutex);
    g_helper_exe = std::move(exe);
}

}  // namespace testing

}  // namespace corvex::gateway_state
