#include "remote_setup/commands.hpp"

#include "command/registry.hpp"
#include "platform/desktop.hpp"
#include "remote_setup/alias_block.hpp"
#include "remote_setup/clone.hpp"
#include "remote_setup/connect.hpp"
#include "remote_setup/facts.hpp"
#include "remote_setup/git_access.hpp"
#include "remote_setup/host_keys.hpp"
#include "remote_setup/install.hpp"
#include "remote_setup/jobs.hpp"
#include "remote_setup/local_key.hpp"

namespace corvex::remote_setup {
namespace {

template <class T>
Json setup_list(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(i.to_json());
    return a;
}

Result<Json> setup_none(const std::optional<std::string>& err) {
    if (err) return fail(*err);
    return Json(nullptr);
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("setup_scan_host", [](command::Call& call) -> Result<Json> {
        TRY(std::string target, call.arg<std::string>("target"));
        auto keys = scan_host(target);
        if (!keys) return fail(keys.error());
        return setup_list(*keys);
    });
    registry.add("setup_trust_host", [](command::Call& call) -> Result<Json> {
        TRY(std::string target, call.arg<std::string>("target"));
        TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
        return setup_none(trust_host(target, fingerprint));
    });
    registry.add("setup_create_key", [](command::Call&) -> Result<Json> {
        auto k = create_key();
        if (!k) return fail(k.error());
        return k->to_json();
    });
    registry.add("setup_public_key", [](command::Call& call) -> Result<Json> {
        TRY(std::string path, call.arg<std::string>("path"));
        auto k = public_key(path);
        if (!k) return fail(k.error());
        return k->to_json();
    });
    registry.add("setup_connect", [](command::Call& call) -> Result<Json> {
        TRY(std::string target, call.arg<std::string>("target"));
        return connect(target).to_json();
    });
    registry.add("setup_cancel", [](command::Call& call) -> Result<Json> {
        TRY(std::string job, call.arg<std::string>("job"));
        cancel(job);
        return Json(nullptr);
    });
    registry.add("setup_install", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        TRY(std::string job, call.arg<std::string>("job"));
        TRY(std::string what, call.arg<std::string>("what"));
        auto d = install(call.host(), alias, job, what);
        if (!d) return fail(d.error());
        return d->to_json();
    });
    registry.add("setup_clone", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        TRY(std::string job, call.arg<std::string>("job"));
        TRY(std::string url, call.arg<std::string>("url"));
        TRY(std::string dest, call.arg<std::string>("dest"));
        auto d = clone(call.host(), alias, job, url, dest);
        if (!d) return fail(d.error());
        return d->to_json();
    });
    auto alias_args = [](command::Call& call)
        -> Result<std::tuple<std::string, std::string, std::string, std::uint16_t, std::optional<std::string>>> {
        TRY(std::string name, call.arg<std::string>("name"));
        TRY(std::string host, call.arg<std::string>("host"));
        TRY(std::string user, call.arg<std::string>("user"));
        TRY(std::uint16_t port, call.arg<std::uint16_t>("port"));
        TRY(std::optional<std::string> identity, call.opt_arg<std::string>("identity"));
        return std::tuple{name, host, user, port, identity};
    };
    registry.add("setup_alias_lines", [alias_args](command::Call& call) -> Result<Json> {
        TRY(auto a, alias_args(call));
        auto lines = alias_lines(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a));
        if (!lines) return fail(lines.error());
        return Json(*lines);
    });
    registry.add("setup_alias_write", [alias_args](command::Call& call) -> Result<Json> {
        TRY(auto a, alias_args(call));
        auto written = alias_write(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a));
        if (!written) return fail(written.error());
        return Json(*written);
    });
    registry.add("setup_git_scan", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        TRY(std::string url, call.arg<std::string>("url"));
        auto keys = git_scan(alias, url);
        if (!keys) return fail(keys.error());
        return setup_list(*keys);
    });
    registry.add("setup_git_test", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        TRY(std::vector<std::string> urls, call.arg<std::vector<std::string>>("urls"));
        auto checks = git_test(alias, urls);
        if (!checks) return fail(checks.error());
        return setup_list(*checks);
    });
    registry.add("setup_git_trust", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        TRY(std::string url, call.arg<std::string>("url"));
        TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
        return setup_none(git_trust(alias, url, fingerprint));
    });
    registry.add("setup_git_config_lines", [](command::Call& call) -> Result<Json> {
        TRY(std::vector<std::string> hosts, call.arg<std::vector<std::string>>("hosts"));
        auto lines = git_config_lines(hosts);
        if (!lines) return fail(lines.error());
        return Json(*lines);
    });
    registry.add("setup_git_config_write", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        TRY(std::vector<std::string> hosts, call.arg<std::vector<std::string>>("hosts"));
        return setup_none(git_config_write(alias, hosts));
    });
    registry.add("setup_key_page", [](command::Call& call) -> Result<Json> {
        TRY(std::string url, call.arg<std::string>("url"));
        TRY(std::string kind, call.arg<std::string>("kind"));
        auto page = key_page(url, kind);
        if (!page) return fail(page.error());
        TRY_VOID(platform::open_url(*page));
        return Json(nullptr);
    });
    registry.add("setup_facts", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        auto f = facts(alias);
        if (!f) return fail(f.error());
        return f->to_json();
    });
    registry.add("setup_folders", [](command::Call& call) -> Result<Json> {
        TRY(std::string alias, call.arg<std::string>("alias"));
        return setup_none(folders(alias));
    });
}

}  // namespace corvex::remote_setup
