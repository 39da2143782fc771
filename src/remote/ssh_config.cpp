#include "remote/ssh_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::machines {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 64;
constexpr std::uintmax_t kMaxBytes = 262144;
constexpr int kMaxDepth = 16;

bool sshcfg_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view sshcfg_trim(std::string_view s) {
    while (!s.empty() && sshcfg_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && sshcfg_space(s.back())) s.remove_suffix(1);
    return s;
}

// The words of a line's arguments: quotes group and are dropped, "" is an
// empty word, a "#" starting a word outside quotes ends the line.
std::vector<std::string> sshcfg_words(std::string_view args) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < args.size()) {
        while (i < args.size() && sshcfg_space(args[i])) ++i;
        if (i >= args.size()) break;
        if (args[i] == '#') break;
        std::string word;
        bool quoted = false;
        while (i < args.size() && (quoted || !sshcfg_space(args[i]))) {
            if (args[i] == '"') {
                quoted = !quoted;
            } else {
                word.push_back(args[i]);
            }
            ++i;
        }
        out.push_back(std::move(word));
    }
    return out;
}

struct FileHosts {
    std::vector<SshHost> hosts;
    std::vector<std::string> includes;
};

FileHosts sshcfg_parse(std::string_view text) {
    FileHosts out;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::size_t> active;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = sshcfg_trim(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t k = 0;
        while (k < line.size() && !sshcfg_space(line[k]) && line[k] != '=') ++k;
        const std::string keyword = text::lower_ascii(line.substr(0, k));
        std::string_view rest = line.substr(k);
        while (!rest.empty() && sshcfg_space(rest.front())) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
        const auto words = sshcfg_words(rest);
        if (keyword == "host") {
            active.clear();
            for (const auto& w : words) {
                if (w.empty() || w.find_first_of("*?!") != std::string::npos) continue;
                const std::string low = text::lower_ascii(w);
                std::size_t at = out.hosts.size();
                for (std::size_t h = 0; h < out.hosts.size(); ++h) {
                    if (text::lower_ascii(out.hosts[h].alias) == low) at = h;
                }
                if (at == out.hosts.size()) out.hosts.push_back(SshHost{.alias = w, .hostname = {}, .user = {}});
                active.push_back(at);
            }
        } else if (keyword == "hostname" || keyword == "user") {
            if (words.empty()) continue;
            for (auto h : active) {
                auto& slot = keyword == "user" ? out.hosts[h].user : out.hosts[h].hostname;
                if (!slot) slot = words.front();
            }
        } else if (keyword == "match") {
            active.clear();
        } else if (keyword == "include") {
            out.includes.insert(out.includes.end(), words.begin(), words.end());
        }
    }
    return out;
}

bool sshcfg_wild(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The paths of one include word, wildcards expanded component by component.
std::vector<fs::path> sshcfg_expand(const fs::path& home, const std::string& word) {
    fs::path p;
    if (word.starts_with("~/") || word.starts_with("~\\")) {
        p = home / word.substr(2);
    } else if (word.starts_with("/") || word.starts_with("\\")) {
        p = word;
    } else {
        p = home / ".ssh" / word;
    }
    if (!sshcfg_wild(p.string())) return {p};
    std::vector<fs::path> candidates{"/"};
    for (const auto& part : p.relative_path()) {
        const std::string comp = part.string();
        if (comp.empty()) continue;
        std::vector<fs::path> next;
        if (!sshcfg_wild(comp)) {
            for (const auto& c : candidates) next.push_back(c / comp);
        } else {
            for (const auto& c : candidates) {
                std::vector<std::string> names;
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(c, ec)) {
                    std::string n = e.path().filename().string();
                    if (!utf8::valid(n)) continue;
                    if (n.starts_with('.') && !comp.starts_with('.')) continue;
                    if (glob_match(comp, n)) names.push_back(std::move(n));
                }
                std::sort(names.begin(), names.end());
                for (auto& n : names) next.push_back(c / n);
                if (next.size() > kMaxFiles) break;
            }
        }
        candidates = std::move(next);
    }
    return candidates;
}

// The file's text, or the reason it was not read.
std::expected<std::string, std::string> sshcfg_read(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("not readable"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const std::string too_large = "larger than " + std::to_string(kMaxBytes / 1024) + " KiB";
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxBytes) return std::unexpected(too_large);
    auto bytes = state_file::read_file(path, kMaxBytes + 1, state_file::Links::Follow);
    if (!bytes) {
        if (bytes.error().why == state_file::Unread::Why::TooLarge) return std::unexpected(too_large);
        return std::unexpected(std::string("not readable"));
    }
    if (!*bytes) return std::unexpected(std::string("not readable"));
    if ((*bytes)->size() > kMaxBytes) return std::unexpected(too_large);
    if (!utf8::valid(**bytes)) return std::unexpected(std::string("not readable"));
    return std::move(**bytes);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            ++n;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '[') {
            auto close = pattern.find(']', p + 2);
            if (close != std::string_view::npos) {
                std::size_t q = p + 1;
                bool negate = pattern[q] == '!' || pattern[q] == '^';
                if (negate) ++q;
                bool hit = false;
                for (; q < close; ++q) {
                    if (q + 2 < close && pattern[q + 1] == '-') {
                        if (name[n] >= pattern[q] && name[n] <= pattern[q + 2]) hit = true;
                        q += 2;
                    } else if (pattern[q] == name[n]) {
                        hit = true;
                    }
                }
                if (hit != negate) {
                    p = close + 1;
                    ++n;
                    continue;
                }
            } else if (name[n] == '[') {
                ++p;
                ++n;
                continue;
            }
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
            continue;
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        n = ++mark;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Json SshScan::to_json() const {
    Json list = Json::array();
    for (const auto& h : hosts) {
        Json j = Json::object();
        j["alias"] = h.alias;
        if (h.hostname) j["hostname"] = *h.hostname;
        if (h.user) j["user"] = *h.user;
        list.push_back(std::move(j));
    }
    Json out = Json::object();
    out["hosts"] = std::move(list);
    out["skipped"] = skipped;
    return out;
}

SshScan scan_ssh(const fs::path& home) {
    SshScan out;
    std::deque<std::pair<fs::path, int>> queue{{home / ".ssh" / "config", 0}};
    std::set<fs::path> seen;
    std::size_t handled = 0;
    while (!queue.empty()) {
        auto [path, depth] = queue.front();
        queue.pop_front();
        if (++handled > kMaxFiles) {
            out.skipped.push_back(path.string() + " (more than " + std::to_string(kMaxFiles) + " files)");
            continue;
        }
        if (!seen.insert(path).second) continue;
        auto text = sshcfg_read(path);
        if (!text) {
            std::error_code ec;
            const bool main_missing = handled == 1 && !fs::exists(fs::symlink_status(path, ec));
            if (!main_missing) out.skipped.push_back(path.string() + " (" + text.error() + ")");
            continue;
        }
        auto file = sshcfg_parse(*text);
        for (auto& h : file.hosts) {
            const std::string low = text::lower_ascii(h.alias);
            auto it = std::find_if(out.hosts.begin(), out.hosts.end(),
                                   [&](const SshHost& o) { return text::lower_ascii(o.alias) == low; });
            if (it == out.hosts.end()) {
                out.hosts.push_back(std::move(h));
            } else {
                if (!it->hostname) it->hostname = h.hostname;
                if (!it->user) it->user = h.user;
            }
        }
        for (const auto& word : file.includes) {
            if (depth >= kMaxDepth) {
                out.skipped.push_back(word + " (includes nested more than " + std::to_string(kMaxDepth) + " deep)");
                continue;
            }
            for (auto& p : sshcfg_expand(home, word)) queue.emplace_back(std::move(p), depth + 1);
        }
    }
    return out;
}

}  // namespace corvex::machines

namespace corvex::remote {

std::vector<std::string> ssh_config_aliases() {
    std::vector<std::string> out;
    for (auto& h : machines::scan_ssh(platform::home()).hosts) out.push_back(std::move(h.alias));
    return out;
}

}  // namespace corvex::remote
