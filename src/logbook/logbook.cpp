#include "logbook/logbook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"

namespace corvex::logbook {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMonthCap = 16777215;
constexpr std::size_t kKeptMonths = 12;

struct TextMember {
    std::string_view name;
    std::size_t max;
};
constexpr TextMember kTextMembers[] = {{"session", 80}, {"key", 64},  {"project", 300}, {"folder", 80},
                                       {"to", 80},      {"state", 24}, {"tool", 48},    {"by", 48},
                                       {"round", 64},   {"conv", 64},  {"summary", 200}};

std::mutex& logbook_mutex() {
    static auto* const m = new std::mutex();
    return *m;
}

std::string logbook_month_name(std::int64_t ms) {
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}.jsonl", tm.tm_year + 1900, tm.tm_mon + 1);
}

bool logbook_is_month(const std::string& name) {
    if (!name.ends_with(".jsonl") || name.size() != 13 || name[4] != '-') return false;
    int digits = 0;
    for (std::size_t i = 0; i < 7; ++i) digits += (name[i] >= '0' && name[i] <= '9') ? 1 : 0;
    return digits == 6;
}

void logbook_prune(const fs::path& folder) {
    std::vector<std::string> months;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (logbook_is_month(name)) months.push_back(name);
    }
    std::sort(months.begin(), months.end());
    while (months.size() > kKeptMonths) {
        fs::remove(folder / months.front(), ec);
        months.erase(months.begin());
    }
}

}  // namespace

fs::path dir(const fs::path& folder) { return folder / "logbook"; }

std::string one_line(std::string_view text, std::size_t max) {
    std::string joined;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        auto c = utf8::next(text, pos);
        if (!c) {
            joined += "\xEF\xBF\xBD";
            continue;
        }
        if (utf8::is_space(*c)) {
            gap = !joined.empty();
            continue;
        }
        if (gap) joined += ' ';
        gap = false;
        joined.append(text, at, pos - at);
    }
    if (utf8::count(joined) <= max) return joined;
    std::string out;
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < joined.size() && n + 1 < max; ++n) {
        const std::size_t at = pos;
        (void)utf8::next(joined, pos);
        out.append(joined, at, pos - at);
    }
    return out + "\xE2\x80\xA6";
}

Result<Json> normalise(const Json& event, std::int64_t now_ms) {
    static constexpr std::string_view kNoKind = "An event needs a kind (a-z, dot, underscore).";
    if (!event.is_object()) return fail(std::string(kNoKind));
    auto kind_it = event.find("kind");
    if (kind_it == event.end() || !kind_it->is_string()) return fail(std::string(kNoKind));
    const std::string kind(utf8::trim(kind_it->get_ref<const std::string&>()));
    if (kind.empty() || kind.size() > 32 ||
        !std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; }))
        return fail(std::string(kNoKind));
    Json out = Json::object();
    std::int64_t t = now_ms;
    if (auto it = event.find("t"); it != event.end() && it->is_number_integer() && !it->is_number_float()) {
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u >= 1 && u <= static_cast<std::uint64_t>(INT64_MAX)) t = static_cast<std::int64_t>(u);
        } else if (it->get<std::int64_t>() >= 1) {
            t = it->get<std::int64_t>();
        }
    }
    out["t"] = t;
    out["kind"] = kind;
    for (const auto& m : kTextMembers) {
        auto it = event.find(std::string(m.name));
        if (it == event.end() || !it->is_string()) continue;
        std::string text = one_line(it->get_ref<const std::string&>(), m.max);
        if (!text.empty()) out[std::string(m.name)] = std::move(text);
    }
    if (auto it = event.find("count"); it != event.end() && it->is_number_integer()) {
        if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)
            out["count"] = std::min<std::uint64_t>(it->get<std::uint64_t>(), 10000);
    }
    if (auto it = event.find("pid"); it != event.end() && it->is_number_integer()) {
        const std::int64_t pid = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                 it->get<std::uint64_t>(), 1ULL << 40))
                                                          : it->get<std::int64_t>();
        if (pid >= 1 && pid <= 4294967295LL) out["pid"] = pid;
    }
    if (auto it = event.find("members"); it != event.end() && it->is_array()) {
        Json members = Json::array();
        for (std::size_t i = 0; i < it->size() && i < 24; ++i) {
            const Json& e = (*it)[i];
            if (!e.is_object()) continue;
            auto s = e.find("session");
            if (s == e.end() || !s->is_string()) continue;
            std::string session = one_line(s->get_ref<const std::string&>(), 80);
            if (session.empty()) continue;
            auto o = e.find("outcome");
            Json member = Json::object();
            member["session"] = std::move(session);
            member["outcome"] = o != e.end() && o->is_string() ? one_line(o->get_ref<const std::string&>(), 24) : "";
            members.push_back(std::move(member));
        }
        if (!members.empty()) out["members"] = std::move(members);
    }
    return out;
}

Result<Json> append(const fs::path& folder, const Json& event) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    TRY(Json stored, normalise(event, std::max<std::int64_t>(now, 0)));
    const std::string line = stored.dump() + "\n";
    std::lock_guard lock(logbook_mutex());
    if (auto made = nofollow::make_folders(folder); !made) return fail(made.error());
    const fs::path file = folder / logbook_month_name(stored["t"].get<std::int64_t>());
    const bool fresh = !fs::exists(file);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) return fail(Error::sys("The logbook could not be written.", errno, file.string()));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("The logbook could not be written.", file.string());
    if (static_cast<std::uintmax_t>(st.st_size) > kMonthCap) return fail("The logbook for this month is full.");
    if (auto w = fd_io::write_all(fd.get(), line); !w)
        return fail(Error::sys("The logbook could not be written.", w.error(), file.string()));
    if (fresh) logbook_prune(folder);
    return stored;
}

}  // namespace corvex::logbook
