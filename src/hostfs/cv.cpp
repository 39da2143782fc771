// The companion's argument vectors for a host, one builder per form the host
// service's allow-list offers, so the two stay in step.
#include <fmt/format.h>

#include "hostfs/hostfs.hpp"

namespace corvex::hostfs::cv {
namespace {

// Takes the vector by value and puts "cloud" in front, so cv_cloud(true, {"docs", "list",
// "--json"}) gives "cloud docs list --json"; with false the words come back unchanged.
Words cv_cloud(bool cloud, Words words) {
    if (cloud) words.insert(words.begin(), "cloud");
    return words;
}

std::string cv_num(std::uint64_t n) { return fmt::format("{}", n); }

}  // namespace

Words agent_list() { return {"agent", "list", "--json"}; }
Words tasks_list(bool cloud) { return cv_cloud(cloud, {"tasks", "list", "--json"}); }
Words tasks_list_local() { return {"tasks", "list", "--json", "--local"}; }
// There is no switch here as in tasks_list: the vector starts with "cloud" in each case.
Words tasks_show(std::uint64_t number) { return {"cloud", "tasks", "show", cv_num(number), "--json"}; }

// An empty goal drops both the flag and its value, while --acceptance is sent even when its text
// is empty. The title and texts are single words of the vector, so spaces in them need no quoting
// here.
Words tasks_propose(bool cloud, const std::string& title, const std::string& goal, const std::string& acceptance) {
    Words w{"tasks", "propose", "--title", title};
    if (!goal.empty()) {
        w.push_back("--goal");
        w.push_back(goal);
    }
    w.push_back("--acceptance");
    w.push_back(acceptance);
    return cv_cloud(cloud, std::move(w));
}

// The order is fixed: verb, number, flags, the optional name and value pair, then --json last.
// With verb "show", number 7, no flags and no extra this gives "tasks show 7 --json".
Words task(const std::string& verb, std::uint64_t number, const Words& flags, const Extra& extra) {
    Words w{"tasks", verb, cv_num(number)};
    w.insert(w.end(), flags.begin(), flags.end());
    if (extra) {
        w.push_back(extra->first);
        w.push_back(extra->second);
    }
    w.push_back("--json");
    return w;
}

// Each recipient gets its own --to. An empty thread or category counts as absent, so no flag is
// left standing with an empty value.
Words bus_post(const Words& to, const std::string& message, const std::optional<std::string>& thread,
               const std::optional<std::string>& category, const std::string& project_root) {
    Words w{"bus", "post", "--json"};
    for (const auto& id : to) {
        w.push_back("--to");
        w.push_back(id);
    }
    // No recipients means everyone: an empty list turns the post into a broadcast, so a caller
    // whose list must not be empty has to check that first.
    if (to.empty()) w.push_back("--broadcast");
    w.push_back("--message");
    w.push_back(message);
    if (thread && !thread->empty()) {
        w.push_back("--thread");
        w.push_back(*thread);
    }
    if (category && !category->empty()) {
        w.push_back("--category");
        w.push_back(*category);
    }
    w.push_back("--project-root");
    w.push_back(project_root);
    return w;
}

Words bus_post_as(const std::string& agent, const Words& to, const std::string& message,
                  const std::optional<std::string>& thread, const std::optional<std::string>& category,
                  const std::string& project_root) {
    Words w = bus_post(to, message, thread, category, project_root);
    // Offset 3 is the place right after "bus post --json", which gives "bus post --json --as
    // <agent> --to ...". It relies on bus_post opening with exactly those three words; a change
    // there must be matched here.
    w.insert(w.begin() + 3, {"--as", agent});
    return w;
}

Words bus_list(std::uint64_t limit) { return {"bus", "list", "--json", "--all", "--limit", cv_num(limit)}; }
Words bus_list_project(std::uint64_t limit, const std::string& project_root) {
    return {"bus", "list", "--json", "--limit", cv_num(limit), "--project-root", project_root};
}
Words presence_list() { return {"presence", "list", "--json", "--all", "--all-projects"}; }
Words cloud_presence() { return {"cloud", "presence", "--json"}; }
Words cloud_status() { return {"cloud", "status", "--json"}; }
Words cloud_status_local_read() { return {"cloud", "status", "--json", "--contract", "local-read/1"}; }
Words cloud_status_text() { return {"cloud", "status"}; }
Words cloud_link_bring(const std::string& vault, const std::string& project_root) {
    return {"cloud", "link", "--vault", vault, "--bring-local", "--leave-unsettled-local", "--json",
            "--project-root", project_root};
}
Words knowledge_list(std::uint64_t limit) { return {"knowledge", "list", "--json", "--limit", cv_num(limit)}; }
// Unlike the optional values of bus_post, a query that is present but empty is still sent, as
// --query followed by an empty word.
Words knowledge_list_in(std::uint64_t limit, const std::string& category, const std::optional<std::string>& query) {
    Words w{"knowledge", "list", "--json", "--limit", cv_num(limit), "--category", category};
    if (query) {
        w.push_back("--query");
        w.push_back(*query);
    }
    return w;
}
Words knowledge_related(const std::string& id, std::uint8_t depth) {
    return {"knowledge", "related", id, "--json", "--depth", cv_num(depth)};
}
Words knowledge_export() { return {"knowledge", "export", "--format", "json"}; }
Words activity_list(const std::string& session, std::uint64_t limit) {
    return {"activity", "list", "--json", "--session", session, "--limit", cv_num(limit)};
}
// The arguments travel as one word of compact JSON behind --json, so this flag takes a value here,
// whereas in the other builders it stands alone.
Words call(std::string_view tool, const std::string& root, const Json& arguments) {
    return {"call", std::string(tool), "--project-root", root, "--json", arguments.dump()};
}
Words client_help() { return {"client", "--help"}; }
// The words name the session, the agent and the target, but not the bytes to be written.
Words fs_write(const std::string& session, const std::string& agent, const std::string& project_root,
               const std::string& path) {
    return {"client", "fs-write", "--json", "--session", session, "--agent", agent, "--project-root", project_root,
            "--path", path};
}
Words docs_list(bool cloud) { return cv_cloud(cloud, {"docs", "list", "--json"}); }
Words docs_show(bool cloud, const std::string& id) { return cv_cloud(cloud, {"docs", "show", id, "--json"}); }

}  // namespace corvex::hostfs::cv
