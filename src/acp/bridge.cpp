#include "acp/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "companion/acp.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace corvex::acp_bridge {

namespace {

// A package.json or lock larger than this is no npm file.
constexpr std::uintmax_t kMaxManifestBytes = std::uintmax_t{8} << 20;

std::mutex& setup_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string after_last_slash(std::string_view s) {
    const auto slash = s.rfind('/');
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

Result<Json> read_manifest(const fs::path& file) {
    auto bytes = state_file::read_bytes(file, kMaxManifestBytes);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (!*bytes) return fail(file.string() + " is missing");
    return parse_json(**bytes);
}

// A directory that is not a link.
bool plain_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto st = entry.symlink_status(ec);
    return !ec && fs::is_directory(st);
}

using Found = std::vector<std::pair<std::string, fs::path>>;

// The entries of a folder, sorted, names beginning with "." left out.
Result<std::vector<fs::directory_entry>> listed(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(Error::from_errno(ec.value(), dir.string()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(Error::from_errno(ec.value(), dir.string()));
        if (it->path().filename().string().starts_with(".")) continue;
        out.push_back(*it);
    }
    if (ec) return fail(Error::from_errno(ec.value(), dir.string()));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return out;
}

Status walk(const fs::path& modules, const std::string& prefix, Found& found);

Status package(const std::string& key, const fs::path& folder, Found& found) {
    found.emplace_back(key, folder);
    return walk(folder / "node_modules", key + "/node_modules", found);
}

Status walk(const fs::path& modules, const std::string& prefix, Found& found) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(modules, ec))) return {};
    auto entries = listed(modules);
    if (!entries) return {};  // a folder that cannot be listed holds nothing found
    for (const auto& entry : *entries) {
        const std::string name = entry.path().filename().string();
        if (!plain_folder(entry)) return fail(name + " is not a package folder");
        if (name.starts_with("@")) {
            TRY(auto inner, listed(entry.path()));
            for (const auto& pkg : inner) {
                const std::string pkg_name = pkg.path().filename().string();
                if (!plain_folder(pkg)) return fail(pkg_name + " is not a package folder");
                TRY_VOID(package(prefix + "/" + name + "/" + pkg_name, pkg.path(), found));
            }
        } else {
            TRY_VOID(package(prefix + "/" + name, entry.path(), found));
        }
    }
    return {};
}

bool flag(const Json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// A relative path made only of plain names and ".".
bool inside(const fs::path& rel) {
    if (rel.empty() || rel.has_root_name() || rel.has_root_directory()) return false;
    for (const auto& part : rel) {
        if (part == "..") return false;
    }
    return true;
}

bool node_script(const fs::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".js" || ext == ".cjs" || ext == ".mjs") return true;
    std::string head;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd) {
        char buf[64];
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) head = utf8::lossy(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (!head.starts_with("#!")) return false;
    const std::string first = head.substr(0, head.find('\n'));
    return first.find("node") != std::string::npos;
}

// `node` beside npm; the folder is npm's as found, never a link's target.
std::optional<fs::path> runner_beside(const fs::path& npm) {
    if (!npm.has_parent_path()) return std::nullopt;
    const fs::path node = npm.parent_path() / "node";
    if (!acp::is_executable(node)) return std::nullopt;
    return node;
}

// Environment names npm must not take from the app: the person's npm
// settings and Node's options would change what is installed or run.
bool npm_withheld(std::string_view name) {
    const std::string lower = text::lower_ascii(name);
    return lower.starts_with("npm_config_") || lower == "node_options";
}

std::string now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return "0";
    return std::to_string(static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec));
}

void report(const Progress& progress, std::string_view step) {
    if (progress) progress(step);
}

std::string create_failed(const std::string& why) {
    return "Could not create the bridge folder in the app's data.\n" + why;
}

// The set-up lock file of one set-up: removed when it ends.
class SetupLock {
public:
    explicit SetupLock(fs::path path) : m_path(std::move(path)) {}
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;
    ~SetupLock() {
        std::error_code ec;
        fs::remove(m_path, ec);
    }

private:
    fs::path m_path;
};

enum class Taken { Yes, Exists, Failed };

std::pair<Taken, int> take_lock(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {errno == EEXIST ? Taken::Exists : Taken::Failed, errno};
    const std::string pid = std::to_string(::getpid());
    (void)!::write(fd.get(), pid.data(), pid.size());
    return {Taken::Yes, 0};
}

Status run_npm(const fs::path& stage, const Bridge& bridge, const fs::path& npm,
               const std::optional<std::string>& login_path, const Progress& progress, const Settings& settings) {
    const fs::path config = stage / ".npm-config";
    {
        std::error_code ec;
        fs::create_directories(config, ec);
        auto write_failed = [](const Error& e) {
            return fail("Could not write the bridge folder in the app's data.\n" + e.message);
        };
        if (ec) return write_failed(Error::from_errno(ec.value()));
        Json manifest = Json::object();
        manifest["name"] = "corvex-acp-bridge";
        manifest["private"] = true;
        manifest["description"] = "Set up by Corvex Code; do not edit.";
        Json deps = Json::object();
        deps[bridge.package] = bridge.version;
        manifest["dependencies"] = std::move(deps);
        for (const auto& [name, content] :
             std::array<std::pair<fs::path, std::string>, 4>{{{stage / "package.json", manifest.dump(2)},
                                                              {stage / "package-lock.json", std::string(bridge.lock)},
                                                              {config / "user", ""},
                                                              {config / "global", ""}}}) {
            if (auto written = state_file::write_atomic(name, content); !written) return write_failed(written.error());
        }
    }

    std::string path_value = npm.parent_path().string();
    if (npm.parent_path().empty()) path_value.clear();
    std::optional<std::string> rest = login_path;
    if (!rest) {
        if (const char* own = ::getenv("PATH")) rest = own;
    }
    if (rest && !rest->empty() && !path_value.empty()) path_value += ":" + *rest;

    report(progress, "download");
    process::Command command(npm.string(), {"ci", "--prefix", stage.string(), "--global=false", "--ignore-scripts",
                                            "--omit=dev", "--no-audit", "--no-fund", "--update-notifier=false",
                                            "--userconfig", (config / "user").string(), "--globalconfig",
                                            (config / "global").string(), "--registry", settings.registry});
    command.cwd = stage;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        if (npm_withheld(kv.substr(0, eq))) command.unset_env(std::string(kv.substr(0, eq)));
    }
    if (!path_value.empty()) command.set_env("PATH", path_value);

    auto ran = off_main::output_within(std::move(command), settings.npm_limit);
    if (!ran) {
        if (ran.error().message == off_main::timed_out_text(settings.npm_limit)) {
            return fail("Setting up " + bridge.label + " took longer than five minutes and was stopped.");
        }
        return fail("Could not set up " + bridge.label + ": npm could not be started.\n" + ran.error().message);
    }
    if (!ran->status.success()) {
        const NpmFault fault = npm_fault(utf8::lossy(ran->err), settings);
        return fail("Could not set up " + bridge.label + ": " + fault.reason + ".\n" + fault.detail);
    }
    std::error_code ec;
    fs::remove_all(config, ec);
    report(progress, "check");

    if (auto verified = verify_tree(stage, bridge.lock); !verified) {
        return fail("Could not set up " + bridge.label + ": the installed files do not match the app's pinned list.\n" +
                    verified.error().message);
    }
    if (!resolve_in(stage, bridge)) {
        return fail("Could not set up " + bridge.label + ": its program was not found after the install.");
    }
    return {};
}

Status move_into_place(const fs::path& stage, const fs::path& dir, const Bridge& bridge) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir, ec);
    ec.clear();
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(create_failed(Error::from_errno(ec.value()).message));
    if (::rename(stage.c_str(), dir.c_str()) != 0) {
        return fail("Could not move " + bridge.label + " into place.\n" + os_error_text(errno));
    }
    return {};
}

}  // namespace

const Bridge& codex() {
    static const Bridge b{.package = "@agentclientprotocol/codex-acp",
                          .version = "2.6.0",
                          .bin = "codex-acp",
                          .label = "the Codex bridge",
                          .native = "the native Codex program it runs",
                          .lock = kCodexLock};
    return b;
}

std::optional<Bridge> for_package(std::string_view package) {
    if (package == codex().package) return codex();
    return std::nullopt;
}

std::string needs_node(const Bridge& bridge, const Settings& settings) {
    return fmt::format("Setting up {} needs Node.js {} or newer. Install Node.js from {}, then look again.",
                       bridge.label, kMinNode, settings.node_host);
}

std::string setup_note(const Bridge& bridge, const Settings& settings) {
    return "Set up installs " + after_last_slash(bridge.package) + " " + bridge.version + " from " +
           settings.registry_host + " into the app's folder, with " + bridge.native + ".";
}

fs::path root() { return platform::app_data_dir() / "acp-bridges"; }

fs::path dir_in(const fs::path& bridges, const Bridge& bridge) {
    std::string name = bridge.package;
    name.erase(0, name.find_first_not_of('@') == std::string::npos ? name.size() : name.find_first_not_of('@'));
    std::replace(name.begin(), name.end(), '/', '-');
    return bridges / name / bridge.version;
}

Status verify_tree(const fs::path& dir, std::string_view lock) {
    TRY(Json pinned, parse_json(lock));
    auto installed_lock = read_manifest(dir / "package-lock.json");
    if (!installed_lock) return fail("package-lock.json is missing");
    if (*installed_lock != pinned) return fail("package-lock.json is not the app's pinned one");
    const Json* packages = pinned.is_object() && pinned.contains("packages") ? &pinned["packages"] : nullptr;
    if (!packages || !packages->is_object()) return fail("the pinned lock lists no packages");

    Found found;
    TRY_VOID(walk(dir / "node_modules", "node_modules", found));
    std::vector<std::string> seen;
    for (const auto& [key, folder] : found) {
        auto entry = packages->find(key);
        if (entry == packages->end()) return fail(key + " is not in the pinned lock");
        auto manifest = read_manifest(folder / "package.json");
        if (!manifest) return fail(key + " has no package.json");
        const Json* have = manifest->is_object() && manifest->contains("version") ? &(*manifest)["version"] : nullptr;
        const Json* want = entry->is_object() && entry->contains("version") ? &(*entry)["version"] : nullptr;
        if (!have || !want || !have->is_string() || !want->is_string() || *have != *want) {
            return fail(key + " is not at its pinned version");
        }
        seen.push_back(key);
    }
    for (const auto& [key, entry] : packages->items()) {
        if (key.empty() || flag(entry, "optional") || flag(entry, "dev")) continue;
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) return fail(key + " is missing");
    }
    return {};
}

std::optional<Program> resolve_in(const fs::path& dir, const Bridge& bridge) {
    fs::path pkg = dir / "node_modules";
    for (std::string_view part : split(bridge.package, '/')) pkg /= std::string(part);
    auto manifest = read_manifest(pkg / "package.json");
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto version = manifest->find("version");
    if (version == manifest->end() || !version->is_string() || version->get<std::string>() != bridge.version) {
        return std::nullopt;
    }
    if (!verify_tree(dir, bridge.lock)) return std::nullopt;
    std::optional<std::string> rel;
    if (auto bin = manifest->find("bin"); bin != manifest->end()) {
        if (bin->is_string()) {
            rel = bin->get<std::string>();
        } else if (bin->is_object()) {
            if (auto named = bin->find(bridge.bin); named != bin->end() && named->is_string()) rel = named->get<std::string>();
        }
    }
    if (!rel || !inside(fs::path(*rel))) return std::nullopt;
    const fs::path program = pkg / *rel;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(program, ec))) return std::nullopt;
    return Program{.path = program, .node_script = node_script(program)};
}

std::optional<acp::Installed> installed_in(const fs::path& bridges, const Bridge& bridge) {
    auto program = resolve_in(dir_in(bridges, bridge), bridge);
    if (!program) return std::nullopt;
    if (!program->node_script) return acp::Installed{program->path.string(), {}};
    std::optional<fs::path> runner;
    if (auto npm = acp::which("npm")) runner = runner_beside(*npm);
    if (!runner) runner = acp::which("node");
    if (!runner) return std::nullopt;
    return acp::Installed{runner->string(), {program->path.string()}};
}

std::optional<acp::Installed> installed(const std::string& package) {
    auto bridge = for_package(package);
    if (!bridge) return std::nullopt;
    return installed_in(root(), *bridge);
}

bool can_set_up() {
    auto npm = acp::which("npm");
    return npm && runner_beside(*npm);
}

std::optional<std::uint32_t> node_major(std::string_view output) {
    std::string_view v = text::trim_ascii(output);
    if (!v.starts_with("v")) return std::nullopt;
    v.remove_prefix(1);
    v = v.substr(0, v.find('.'));
    if (v.empty() || v.size() > 9) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : v) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

NpmFault npm_fault(std::string_view err, const Settings& settings) {
    NpmFault fault;
    std::vector<std::string_view> lines;
    for (std::string_view line : split(err, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    for (std::string_view line : lines) {
        for (std::string_view head : {std::string_view("npm error code "), std::string_view("npm ERR! code ")}) {
            if (!fault.code && line.starts_with(head)) fault.code = text::trimmed_ascii(line.substr(head.size()));
        }
        if (fault.code) break;
    }
    static constexpr std::array<std::string_view, 17> kWords = {
        "EPERM", "EROFS", "EACCES", "ENOSPC", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "EINTEGRITY",
        "EBADENGINE", "ENETUNREACH", "ECONNREFUSED", "EHOSTUNREACH", "ESOCKETTIMEDOUT", "ERR_SOCKET_TIMEOUT",
        "SELF_SIGNED_CERT_IN_CHAIN", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"};
    if (!fault.code) {
        std::size_t i = 0;
        while (i < err.size() && !fault.code) {
            auto word_char = [](char c) { return text::is_ascii_alnum(c) || c == '_'; };
            if (!word_char(err[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < err.size() && word_char(err[j])) ++j;
            const std::string_view word = err.substr(i, j - i);
            if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) fault.code = std::string(word);
            i = j;
        }
    }

    const std::string host = settings.registry_host;
    auto reason_of = [&](const std::string& c) -> std::string {
        auto any = [&](std::initializer_list<std::string_view> list) {
            return std::find(list.begin(), list.end(), c) != list.end();
        };
        if (any({"E404", "E410", "ETARGET"})) return "a pinned package is no longer on " + host;
        if (any({"EPERM", "EROFS", "EACCES"})) return "the app's folder could not be written";
        if (c == "ENOSPC") return "the disk is full";
        if (any({"EUSAGE", "ELOCKVERIFY", "EJSONPARSE"})) return "npm did not accept the app's pinned package list";
        if (any({"ENOTSUP", "EBADENGINE"})) return fmt::format("it needs Node.js {} or newer", kMinNode);
        if (c == "EINTEGRITY") {
            return "a downloaded package did not match the checksum the app expects, so nothing was installed";
        }
        if (any({"ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "ENETUNREACH", "ECONNREFUSED", "EHOSTUNREACH",
                 "ESOCKETTIMEDOUT", "ERR_SOCKET_TIMEOUT", "SELF_SIGNED_CERT_IN_CHAIN",
                 "UNABLE_TO_GET_ISSUER_CERT_LOCALLY"})) {
            return host + " could not be reached. Check the internet connection, then set it up again";
        }
        if (c.starts_with("E5")) return host + " did not answer. Set it up again in a few minutes";
        return "npm stopped with an error";
    };
    fault.reason = fault.code ? reason_of(*fault.code) : "npm stopped with an error";

    fault.detail = "no reason given";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        while (line.starts_with("npm error")) line.remove_prefix(9);
        while (line.starts_with("npm ERR!")) line.remove_prefix(8);
        line = utf8::trim(line);
        if (!line.empty()) {
            fault.detail = std::string(line);
            break;
        }
    }
    return fault;
}

Status set_up_in(const fs::path& bridges, const Bridge& bridge, const fs::path& npm,
                 const std::optional<std::string>& login_path, const Progress& progress, const Settings& settings) {
    const fs::path dir = dir_in(bridges, bridge);
    if (resolve_in(dir, bridge)) {
        report(progress, "done");
        return {};
    }

    const std::optional<fs::path> runner = runner_beside(npm);
    if (!runner) return fail(needs_node(bridge, settings));
    auto version = off_main::output_within(process::Command(runner->string(), {"--version"}), settings.runner_limit);
    if (!version || !version->status.success()) return fail(needs_node(bridge, settings));
    auto major = node_major(utf8::lossy(version->out));
    if (!major || *major < kMinNode) return fail(needs_node(bridge, settings));

    {
        std::error_code ec;
        fs::create_directories(bridges, ec);
        if (ec) return fail(create_failed(Error::from_errno(ec.value()).message));
    }

    std::lock_guard one_at_a_time(setup_mutex());
    const fs::path lock_file = bridges / ".setup.lock";
    auto [taken, err] = take_lock(lock_file);
    if (taken == Taken::Exists) {
        struct stat st{};
        bool stale = false;
        if (::lstat(lock_file.c_str(), &st) == 0) {
            const std::time_t now = std::time(nullptr);
            stale = now - st.st_mtim.tv_sec > static_cast<std::time_t>(settings.stale_lock.count());
        }
        if (stale) {
            ::unlink(lock_file.c_str());
            std::tie(taken, err) = take_lock(lock_file);
        } else {
            taken = Taken::Exists;
        }
    }
    if (taken == Taken::Exists) {
        return fail("Setting up " + bridge.label + " already runs in another window. Wait until it is done, then look "
                    "again.");
    }
    if (taken == Taken::Failed) return fail(create_failed(os_error_text(err)));
    SetupLock release(lock_file);

    if (resolve_in(dir, bridge)) {
        report(progress, "done");
        return {};
    }

    // What earlier set-ups left: staging folders, other versions.
    std::error_code ec;
    for (fs::directory_iterator it(bridges, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(".stage-")) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
    }
    ec.clear();
    for (fs::directory_iterator it(dir.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != bridge.version) {
            std::error_code rm;
            fs::remove_all(it->path(), rm);
        }
    }

    const fs::path stage = bridges / (".stage-" + std::to_string(::getpid()) + "-" + now_ns());
    Status outcome = run_npm(stage, bridge, npm, login_path, progress, settings);
    if (outcome) outcome = move_into_place(stage, dir, bridge);
    std::error_code rm;
    if (fs::exists(fs::symlink_status(stage, rm))) fs::remove_all(stage, rm);
    if (!outcome) return outcome;
    report(progress, "done");
    return {};
}

}  // namespace corvex::acp_bridge
