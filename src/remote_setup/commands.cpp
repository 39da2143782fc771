/*
 * Binds the setup command names of the front end to the functions that do the work. A handler
 * reads its typed arguments from the call if it has any, runs one function, and turns the outcome
 * into JSON or a failure with that function's own text. The handlers keep no state between calls,
 * so a sequence such as scan then trust, or preview then write, is carried by the arguments the
 * front end sends back.
 */
#include "remote_setup/commands.hpp"

#include "command/args.hpp"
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

// Works for element types that have to_json(); an empty vector gives an empty array, not null.
template <class T>
Json setup_list(const std::vector<T>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(i.to_json());
    return a;
}

// The optional holds an error, not a value: none means success and becomes null, while a text
// becomes the command's failure. Passing an optional result here would turn the two around.
Result<Json> setup_none(const std::optional<std::string>& err) {
    if (err) return fail(*err);
    return Json(nullptr);
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("setup_scan_host", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupScanHost::read(call));
        auto keys = scan_host(a.target);
        if (!keys) return fail(keys.error());
        return setup_list(*keys);
    });
    // The fingerprint comes back as an argument, because nothing of an earlier setup_scan_host is
    // remembered here.
    registry.add("setup_trust_host", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupTrustHost::read(call));
        return setup_none(trust_host(a.target, a.fingerprint));
    });
    registry.add("setup_create_key", [](command::Call&) -> Result<Json> {
        auto k = create_key();
        if (!k) return fail(k.error());
        return k->to_json();
    });
    registry.add("setup_public_key", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupPublicKey::read(call));
        auto k = public_key(a.path);
        if (!k) return fail(k.error());
        return k->to_json();
    });
    // This command has no failure of its own once its arguments are read: a mistyped target or a
    // refused login is still a normal result, told apart by the diagnosis kind, for example
    // "input" or "key_refused".
    registry.add("setup_connect", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupConnect::read(call));
        return connect(a.target).to_json();
    });
    // Answers null in every case, so the caller does not learn here whether such a job was
    // running.
    registry.add("setup_cancel", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupCancel::read(call));
        cancel(a.job);
        return Json(nullptr);
    });
    // The job id comes from the caller, as in setup_clone, so the front end knows it before the
    // work begins and can name it to setup_cancel while this call is still busy.
    registry.add("setup_install", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupInstall::read(call));
        auto d = install(call.host(), a.alias, a.job, a.what);
        if (!d) return fail(d.error());
        return d->to_json();
    });
    registry.add("setup_clone", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupClone::read(call));
        auto d = clone(call.host(), a.alias, a.job, a.url, a.dest);
        if (!d) return fail(d.error());
        return d->to_json();
    });
    // Takes the same arguments as setup_alias_write, which builds its block with the same
    // function, so what is shown is what gets appended. This one does not look at the existing
    // config, so a name that is already taken is refused at the write.
    registry.add("setup_alias_lines", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupAliasLines::read(call));
        auto lines = alias_lines(a.name, a.host, a.user, a.port, a.identity);
        if (!lines) return fail(lines.error());
        return Json(*lines);
    });
    registry.add("setup_alias_write", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupAliasWrite::read(call));
        auto written = alias_write(a.name, a.host, a.user, a.port, a.identity);
        if (!written) return fail(written.error());
        return Json(*written);
    });
    registry.add("setup_git_scan", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupGitScan::read(call));
        auto keys = git_scan(a.alias, a.url);
        if (!keys) return fail(keys.error());
        return setup_list(*keys);
    });
    registry.add("setup_git_test", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupGitTest::read(call));
        auto checks = git_test(a.alias, a.urls);
        if (!checks) return fail(checks.error());
        return setup_list(*checks);
    });
    registry.add("setup_git_trust", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupGitTrust::read(call));
        return setup_none(git_trust(a.alias, a.url, a.fingerprint));
    });
    // The lines depend on the hosts alone; the alias is needed just for the write below.
    registry.add("setup_git_config_lines", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupGitConfigLines::read(call));
        auto lines = git_config_lines(a.hosts);
        if (!lines) return fail(lines.error());
        return Json(*lines);
    });
    registry.add("setup_git_config_write", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupGitConfigWrite::read(call));
        return setup_none(git_config_write(a.alias, a.hosts));
    });
    // The page opens in this computer's browser, and the address itself is not returned. A failure
    // can come from working out the page or from opening it.
    registry.add("setup_key_page", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupKeyPage::read(call));
        auto page = key_page(a.url, a.kind);
        if (!page) return fail(page.error());
        TRY_VOID(platform::open_url(*page));
        return Json(nullptr);
    });
    // Facts that could not be learned come back as null fields; the command fails when the host
    // could not be asked.
    registry.add("setup_facts", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupFacts::read(call));
        auto f = facts(a.alias);
        if (!f) return fail(f.error());
        return f->to_json();
    });
    registry.add("setup_folders", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SetupFolders::read(call));
        return setup_none(folders(a.alias));
    });
}

}  // namespace corvex::remote_setup
