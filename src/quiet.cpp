#include "quiet.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex::quiet {

namespace {

constexpr std::int64_t kYoungerBy = 90;

std::optional<std::int64_t> boot_time() {
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return std::nullopt;
}

// Every process below `root` (children, their children, ...).
std::vector<const Proc*> below(std::uint32_t root, const std::vector<Proc>& table) {
    std::multimap<std::uint32_t, const Proc*> children;
    for (const auto& p : table)
        if (p.pid != p.ppid) children.emplace(p.ppid, &p);
    std::vector<const Proc*> out;
    std::set<std::uint32_t> seen{root};
    std::vector<std::uint32_t> todo{root};
    while (!todo.empty()) {
        auto parent = todo.back();
        todo.pop_back();
        auto [lo, hi] = children.equal_range(parent);
        for (auto it = lo; it != hi; ++it) {
            if (!seen.insert(it->second->pid).second) continue;
            out.push_back(it->second);
            todo.push_back(it->second->pid);
        }
    }
    return out;
}

}  // namespace

std::expected<Candidate, std::string> Candidate::from_json(const Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct Candidate"));
    auto id = v.find("id");
    if (id == v.end()) return std::unexpected(std::string("missing field `id`"));
    if (!id->is_string()) return std::unexpected(std::string("invalid type for `id`, expected a string"));
    Candidate c{id->get<std::string>(), std::nullopt};
    if (auto comp = v.find("companion"); comp != v.end() && !comp->is_null()) {
        if (!comp->is_string())
            return std::unexpected(std::string("invalid type for `companion`, expected a string"));
        c.companion = comp->get<std::string>();
    }
    return c;
}

std::vector<Proc> process_table() {
    std::vector<Proc> out;
    auto btime = boot_time();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!btime || ticks <= 0) return out;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid == 0) continue;
        std::ifstream f(fmt::format("/proc/{}/stat", pid));
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state(3) ppid(4) ... starttime(22).
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::uint32_t ppid = 0;
        std::optional<unsigned long long> start_ticks;
        for (int n = 3; n <= 22 && (rest >> field); ++n) {
            if (n == 4) ppid = static_cast<std::uint32_t>(std::strtoul(field.c_str(), nullptr, 10));
            if (n == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
        }
        if (!start_ticks) continue;
        const std::int64_t started = *btime + static_cast<std::int64_t>(*start_ticks / static_cast<unsigned long long>(ticks));
        out.push_back({static_cast<std::uint32_t>(pid), ppid, std::max<std::int64_t>(0, now - started)});
    }
    ::closedir(dir);
    return out;
}

std::vector<std::string> judge(const std::vector<Candidate>& candidates,
                               const std::vector<std::pair<std::string, std::uint32_t>>& terminals,
                               const std::vector<Proc>& table) {
    std::map<std::string, std::uint32_t> pid_of(terminals.begin(), terminals.end());
    std::map<std::uint32_t, const Proc*> by_pid;
    for (const auto& p : table) by_pid.emplace(p.pid, &p);

    std::vector<std::string> out;
    for (const auto& c : candidates) {
        auto t = pid_of.find(c.id);
        if (t == pid_of.end()) continue;
        auto root = by_pid.find(t->second);
        if (root == by_pid.end()) continue;
        const std::int64_t own_age = root->second->age;
        bool quiet = true;
        for (const Proc* p : below(t->second, table)) {
            if (p->age < own_age - kYoungerBy) {
                quiet = false;
                break;
            }
        }
        if (quiet && c.companion) {
            if (auto comp = pid_of.find(*c.companion); comp != pid_of.end())
                quiet = below(comp->second, table).empty();
        }
        if (quiet) out.push_back(c.id);
    }
    return out;
}

std::vector<std::string> quiet_sessions(
    const std::vector<Candidate>& candidates,
    const std::vector<std::pair<std::string, std::uint32_t>>& terminals) {
    return judge(candidates, terminals, process_table());
}

}  // namespace corvex::quiet
