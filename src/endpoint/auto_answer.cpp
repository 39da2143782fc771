/*
 * Loads and saves one JSON store of settings and taken decisions, and sets a store it cannot use
 * aside under another name. validate is the common gate: load_at runs it on the text it has read,
 * save on the text it is given, and save also hands it on as the check for stored text. The parsed
 * document serves only these checks; callers get and give the text itself. Nothing is kept between
 * calls, and the two commands find the folder through the app's state each time.
 */
#include "endpoint/auto_answer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"

namespace corvex::auto_answer {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFile = "auto-answer.json";
// 256 * 1024 bytes. Reading, validating and saving share this limit, so text that save lets
// through is not too large for load.
constexpr std::size_t kMaxBytes = 262'144;
constexpr std::size_t kMaxTaken = 50;
constexpr std::size_t kMaxAnswers = 8;

// Counts bytes and refuses an empty string, unlike the next function, which counts characters and
// lets an empty one pass. A single "é" is 2 here and 1 there.
bool is_string_within_bytes(const Json& obj, const char* member, std::size_t max_bytes) {
    auto it = obj.find(member);
    if (it == obj.end() || !it->is_string()) return false;
    const auto& s = it->get_ref<const std::string&>();
    return !s.empty() && s.size() <= max_bytes;
}

bool is_string_within_chars(const Json& obj, const char* member, std::size_t max_chars) {
    auto it = obj.find(member);
    if (it == obj.end() || !it->is_string()) return false;
    return utf8::count(it->get_ref<const std::string&>()) <= max_chars;
}

// An integer in JSON terms: 90.5 is not one, 1440 is.
std::optional<std::int64_t> as_integer(const Json& v) {
    // Tested first because the library's is_number_integer is true for unsigned values too.
    // 9223372036854775808, one more than INT64_MAX, would not fit the signed type and gives no
    // value.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Returns the sentence for the first fault found, or an empty string when the decision is valid.
std::string validate_decision(const Json& d) {
    for (const char* m : {"id", "key", "at"}) {
        // The object test is part of the first round, so an entry that is no object at all is
        // reported as having no valid id.
        if (!d.is_object() || !is_string_within_bytes(d, m, 128)) {
            return fmt::format("A taken decision has no valid {}.", m);
        }
    }
    const std::pair<const char*, std::size_t> optional_members[] = {
        {"name", 200}, {"conv", 128}, {"withdrawn", 64}, {"kept", 64}};
    // These members may be missing; when present they must be strings within their limit, counted
    // in characters.
    for (const auto& [m, limit] : optional_members) {
        if (auto msg = short_str(d, m, limit)) return *msg;
    }
    if (!d.contains("answers") || !d.at("answers").is_array()) return "A taken decision has no answers.";
    const Json& answers = d.at("answers");
    // Only the upper end is limited: an empty list of answers passes.
    if (answers.size() > kMaxAnswers) return "A taken decision has too many answers.";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Json& a = answers.at(i);
        for (const char* m : {"question", "answer"}) {
            if (!a.is_object() || !is_string_within_chars(a, m, 2000)) {
                return fmt::format("A taken answer has no valid {}.", m);
            }
        }
    }
    return {};
}

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge
    // number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    // lstat looks at a link itself and not at its target, so a link that leads nowhere still
    // counts as a name in use.
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The store lies beside the workspace file.
fs::path store_folder(const app::AppState& state) {
    // A bare file name has no parent, so the current directory is used: "work/ws.json" gives
    // "work" and "ws.json" gives ".".
    return state.workspace_file.has_parent_path() ? state.workspace_file.parent_path() : fs::path(".");
}

}  // namespace

std::optional<std::string> short_str(const Json& object, std::string_view member, std::size_t limit) {
    if (!object.is_object()) return fmt::format("\"{}\" is not valid.", member);
    auto it = object.find(std::string(member));
    if (it == object.end()) return std::nullopt;
    // A member that is present but null is no string, so it is refused, while a missing one was
    // accepted just above.
    if (it->is_string() && utf8::count(it->get_ref<const std::string&>()) <= limit) return std::nullopt;
    return fmt::format("\"{}\" is not valid.", member);
}

Result<Json> validate(std::string_view text) {
    // Checked before parsing, so text over the limit costs no parsing work.
    if (text.size() > kMaxBytes) return fail("The auto-take store is too large.");
    TRY(Json doc, parse_json(text));
    // The pointer leads into doc, so it holds only while doc is left unchanged. It is null both
    // for a missing member and for a document that is no object.
    auto member = [&](const char* name) -> const Json* {
        if (!doc.is_object()) return nullptr;
        auto it = doc.find(name);
        return it == doc.end() ? nullptr : &*it;
    };
    const Json* v = member("v");
    // An empty optional is unequal to 2, so "2" as a string and 2.0 are refused by the same
    // comparison as a wrong number.
    if (!v || as_integer(*v) != 2) return fail("Unknown auto-take version.");
    const Json* settings = member("settings");
    if (!settings || !settings->is_object()) return fail("The auto-take store has no settings.");
    auto on = settings->find("on");
    if (on == settings->end() || !on->is_boolean()) return fail("\"on\" must be true or false.");
    auto minutes = settings->find("minutes");
    // A missing member and a value that is no integer both end up empty, so one test below covers
    // them together with the range, whose upper end is one day.
    std::optional<std::int64_t> m = minutes == settings->end() ? std::nullopt : as_integer(*minutes);
    if (!m || *m < 1 || *m > 1440) return fail("Minutes must be 1 to 1440.");
    const Json* taken = member("taken");
    if (!taken || !taken->is_array()) return fail("The auto-take store has no taken list.");
    if (taken->size() > kMaxTaken) return fail(fmt::format("At most {} taken decisions.", kMaxTaken));
    for (const auto& d : *taken) {
        if (auto msg = validate_decision(d); !msg.empty()) return fail(msg);
    }
    return doc;
}

// The time is used only to name a damaged store that is set aside; load_at takes it as a
// parameter, so a given time leads to a known name.
Result<std::string> load(const fs::path& folder) { return load_at(folder, now_millis()); }

Result<std::string> load_at(const fs::path& folder, std::uint64_t now_ms) {
    const fs::path file = folder / kFile;
    auto read = state_file::read_file(file, kMaxBytes);
    // Too large is the one read error that counts as damage. With the others the content may still
    // be good, so the file stays where it is and the load stops here.
    if (!read && read.error().why != state_file::Unread::Why::TooLarge) {
        const int err = read.error().os_error;
        return fail(fmt::format("The auto-take store could not be read: {}. {} was left as it is; nothing is saved "
                                "over it until it can be read.",
                                err == ELOOP ? "it is a link" : err ? os_error_text(err) : "not a regular file", kFile),
                    file.string());
    }
    std::string why = fmt::format("it is larger than {} bytes", kMaxBytes);
    if (read) {
        // Neither absent nor empty content counts as damage; both load as an empty string.
        if (!*read) return std::string();
        std::string text = std::move(**read);
        if (text.empty()) return std::string();
        auto checked = validate(text);
        if (checked) return text;
        // The reason goes into parentheses within a sentence, so it is cut to 160 characters and
        // its final full stops go: "Minutes must be 1 to 1440." loses its last character.
        why = utf8::first_chars(checked.error().message, 160);
        while (!why.empty() && why.back() == '.') why.pop_back();
    }

    // Damaged: keep it beside the store under a name of its own, never overwrite it.
    const std::string base = fmt::format("{}.damaged-{}", kFile, now_ms);
    fs::path aside = folder / base;
    // rename would replace a file already there, so a free name is looked for first. With now_ms 5
    // the names tried are auto-answer.json.damaged-5, then the same with -1, then with -2.
    for (unsigned n = 1; exists_no_follow(aside); ++n) aside = folder / fmt::format("{}-{}", base, n);
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        return fail("The damaged auto-take store could not be moved aside: " + os_error_text(errno));
    }
    // The person hears which file went where; the page's next load finds none.
    return fail(fmt::format("The auto-take store {} could not be used ({}), so it was set aside as {}.", kFile, why,
                            aside.filename().string()),
                file.string());
}

Status save(const fs::path& folder, std::string_view text) {
    // Checks the new text before the store is touched, so a refused save leaves the stored file as
    // it was.
    TRY_VOID(validate(text));
    // The check wraps validate because a Status is wanted there and not the parsed document. Mode
    // 0600 lets only the file's owner read and write it.
    return state_file::save_store(folder / kFile, text,
                                  {.max_bytes = kMaxBytes,
                                   .check = [](std::string_view stored) -> Status {
                                       TRY_VOID(validate(stored));
                                       return {};
                                   },
                                   .reader = state_file::Reader::Page,
                                   .name = {}},
                                  {.mode = 0600});
}

void register_commands(command::Registry& registry) {
    registry.add("auto_answer_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        // A failed load ends the command with its error, which is how the message about a store
        // set aside reaches the caller.
        TRY(std::string text, load(store_folder(*state)));
        // The store goes back as one JSON string holding its text, not as a parsed object.
        return Json(std::move(text));
    });
    registry.add("auto_answer_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::AutoAnswerSave::read(call));
        TRY_VOID(save(store_folder(*state), a.json));
        return Json(nullptr);
    });
}

}  // namespace corvex::auto_answer
