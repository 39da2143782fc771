#include "landing/answers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/blake3.hpp"
#include "base/unique_fd.hpp"
#include "base/utc.hpp"
#include "hostfs/hostfs.hpp"
#include "landing/overlap.hpp"
#include "landing/source.hpp"
#include "landing/status_file.hpp"
#include "platform/desktop.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"

namespace corvex::landing_overlap {
namespace fs = std::filesystem;
namespace {

const std::string kNeedsYou = "needs-you";
const std::string kAnswers = "answers";

std::string no_head(std::uint64_t n) {
    return "The Landing host has not named the latest commit of !" + std::to_string(n) + " yet. Try again in a moment.";
}

std::string no_link(std::uint64_t n) { return "The Landing host gives no link for !" + std::to_string(n) + "."; }

// The answer folder flushed, so the rename itself survives a crash; opened
// level by level without following links, like the write.
void sync_answers(const fs::path& state_dir) {
    UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const std::string& part : {kNeedsYou, kAnswers}) {
        if (!dir) return;
        dir.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (dir) ::fsync(dir.get());
}

}  // namespace

std::optional<Pair> pair_of(const landing::Snapshot& view, std::string_view id) {
    for (const auto& p : view.projects) {
        if (p.name.empty()) continue;
        const std::string s = slug(p.name);
        for (const auto& c : p.claims) {
            if (c.kind != landing::ClaimKind::Conflict || !c.b) continue;
            if (question_id(s, c) == id) return Pair{&p, std::min(c.a, *c.b), std::max(c.a, *c.b)};
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> land_first(std::string_view choice) {
    constexpr std::string_view head = "land-", tail = "-first";
    if (choice.size() < 12 || !choice.starts_with(head) || !choice.ends_with(tail)) return std::nullopt;
    std::string_view digits = choice.substr(head.size(), choice.size() - head.size() - tail.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string answered_at() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return utc::rfc3339(0, 0);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return utc::rfc3339(static_cast<std::uint64_t>(us / 1'000'000), static_cast<std::uint32_t>(us % 1'000'000));
}

std::expected<std::string, std::string> answer_doc(const landing::Project& project, std::uint64_t low,
                                                   std::uint64_t high, std::string_view choice,
                                                   std::string_view answered) {
    std::optional<std::uint64_t> first;
    if (choice != "open-both") {
        first = land_first(choice);
        if (!first || (*first != low && *first != high)) return std::unexpected(std::string(kNotAChoice));
    }
    const landing::Entry* lo = entry_of(project, low);
    if (!lo || !lo->head_sha) return std::unexpected(no_head(low));
    const landing::Entry* hi = entry_of(project, high);
    if (!hi || !hi->head_sha) return std::unexpected(no_head(high));
    Json doc = Json::object();
    doc["schema"] = "needsyou-answer-1";
    doc["project"] = project.name;
    doc["pair"] = Json::array({low, high});
    doc["heads"] = Json::array({*lo->head_sha, *hi->head_sha});
    doc["choice"] = first ? "land-first" : "open-both";
    if (first) doc["first"] = *first;
    doc["answered_at"] = std::string(answered);
    std::string text = doc.dump();
    if (text.size() > kAnswerMax) return std::unexpected(std::string(kTooLargeAnswer));
    return text;
}

std::optional<std::string> real_dir(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return std::string(kNotAFolder);
    }
    if (errno != ENOENT) return std::string(kCannotRead);
    if (::mkdir(path.c_str(), 0777) != 0) return std::string(kCannotCreate);
    return std::nullopt;
}

std::expected<fs::path, std::string> write_answer(const fs::path& state_dir, std::string_view document,
                                                  const BeforeWrite& before_write) {
    struct stat st{};
    if (::lstat(state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kNotStarted));
    if (auto refused = real_dir(state_dir / kNeedsYou)) return std::unexpected(*refused);
    if (auto refused = real_dir(state_dir / kNeedsYou / kAnswers)) return std::unexpected(*refused);
    const std::string name = blake3::hex(blake3::hash(document)).substr(0, 16) + ".json";
    if (before_write) before_write();
    const std::string parents[] = {kNeedsYou, kAnswers};
    // Each level opened without following a link, so one swapped in after
    // the checks above is refused too; the temporary ".{name}.{pid}.tmp" is
    // made exclusively, flushed and renamed over the name.
    auto written = nofollow::write_beneath(state_dir, parents, name, document,
                                           {.mode = 0600, .folder_mode = 0777, .replace = nofollow::Replace::Yes});
    if (!written) {
        if (written.error().kind == nofollow::Refused::Kind::Component) return std::unexpected(std::string(kNotAFolder));
        return std::unexpected(std::string(kCannotWrite));
    }
    sync_answers(state_dir);
    return state_dir / kNeedsYou / kAnswers / name;
}

std::variant<landing::Snapshot, std::string> status_of(const std::optional<std::string>& host) {
    Status status;
    auto place = hostfs::At::of(host);
    if (!place) return place.error().message;
    status = place->here() ? local_status() : remote_status(*place, now_ms());
    if (auto* view = std::get_if<landing::Snapshot>(&status)) return std::move(*view);
    if (auto* sentence = std::get_if<std::string>(&status)) return std::move(*sentence);
    return std::string(kGone);
}

const landing::Entry* request_of(const landing::Snapshot& view, std::string_view id, std::uint64_t number) {
    for (const auto& p : view.projects) {
        if (p.name.empty()) continue;
        const std::string s = slug(p.name);
        for (const auto& c : p.claims) {
            if (question_id(s, c) != id) continue;
            const bool names = c.a == number || (c.kind == landing::ClaimKind::Conflict && c.b == number);
            if (!names) continue;
            if (const landing::Entry* e = entry_of(p, number)) return e;
            break;  // this project has no entry for it: try the next project
        }
    }
    return nullptr;
}

std::expected<void, std::string> landing_answer(std::string_view id, std::string_view choice) {
    auto file = landing::local_status_file(platform::app_data_dir(), landing::home());
    if (!file) return std::unexpected(std::string(kNotSetUp));
    Status status = read_status(*file, std::chrono::system_clock::now());
    if (auto* sentence = std::get_if<std::string>(&status)) return std::unexpected(std::move(*sentence));
    auto* view = std::get_if<landing::Snapshot>(&status);
    if (!view) return std::unexpected(std::string(kGone));
    auto pair = pair_of(*view, id);
    if (!pair) return std::unexpected(std::string(kNoLongerPair));
    auto doc = answer_doc(*pair->project, pair->low, pair->high, choice, answered_at());
    if (!doc) return std::unexpected(std::move(doc).error());
    if (!file->has_parent_path()) return std::unexpected(std::string(kNotStarted));
    auto written = write_answer(file->parent_path(), *doc);
    if (!written) return std::unexpected(std::move(written).error());
    return {};
}

std::expected<void, std::string> landing_open(std::string_view id, std::uint64_t number,
                                              const std::optional<std::string>& host) {
    auto status = status_of(host);
    if (auto* sentence = std::get_if<std::string>(&status)) return std::unexpected(std::move(*sentence));
    const landing::Entry* entry = request_of(std::get<landing::Snapshot>(status), id, number);
    if (!entry || !entry->web_url || !landing::https_page(*entry->web_url)) return std::unexpected(no_link(number));
    if (auto opened = platform::open_url(*entry->web_url); !opened) return std::unexpected(opened.error().message);
    return {};
}

}  // namespace corvex::landing_overlap
