#include "landing/host_client.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "landing/curl.hpp"
#include "landing/source.hpp"
#include "platform/platform.hpp"

namespace corvex::weave_client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadAddress = "Landing on this computer names an address Corvex Code does not use.";
constexpr std::string_view kNoSignIn = "Landing on this computer has no sign-in for Corvex Code yet: start it once.";
constexpr std::string_view kNeedsCurl = "Landing needs curl on this computer.";
constexpr std::string_view kHostTooLarge =
    "Landing on this computer gave an answer too large for Corvex Code to read.";
constexpr std::string_view kSeveralTeams =
    "Landing on this computer serves several teams: Corvex Code lands only on a personal host.";
constexpr std::string_view kOtherVersion =
    "Landing on this computer speaks another version: update Corvex Code or the host.";
constexpr std::string_view kAddressPrefix = "http://127.0.0.1:";
constexpr std::size_t kLandsRead = 512;

struct Greeting {
    std::string address;
    Clock::time_point at;
    std::vector<HostProject> projects;
};

// Lives for the whole process; held only to look up or store.
std::mutex HELLOS_LOCK;
std::map<fs::path, Greeting>& hellos() {
    static auto* map = new std::map<fs::path, Greeting>();
    return *map;
}

std::optional<std::string> read_token(const fs::path& path) {
    auto bytes = state_file::read_file(path, 256, state_file::Links::Refuse);
    if (!bytes || !*bytes) return std::nullopt;
    const std::string_view t = utf8::trim(**bytes);
    if (t.size() != 64) return std::nullopt;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    return std::string(t);
}

std::optional<std::uint16_t> port_of(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v = text::parse_u64(address.substr(colon + 1));
    if (!v || *v == 0 || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::string host_config(const std::string& url, const std::string& token, const std::optional<std::string>& body) {
    std::string c;
    c += "url = " + landing::q(url) + "\n";
    c += "proto = \"=http\"\n";
    c += "noproxy = \"*\"\n";
    c += "silent\n";
    c += "show-error\n";
    c += "max-time = 10\n";
    c += "max-filesize = 524288\n";
    c += "header = \"Accept: application/json\"\n";
    c += "header = " + landing::q("Authorization: Bearer " + token) + "\n";
    c += "write-out = \"\\n%{http_code}\"\n";
    if (body) {
        c += "request = \"POST\"\n";
        c += "header = \"Content-Type: application/json\"\n";
        c += "data-binary = " + landing::q(*body) + "\n";
    }
    return c;
}

// One curl run. A port without this user's loopback listener gets nothing
// sent and counts as no HTTP answer.
std::expected<HostReply, Fail> run_once(const std::string& address, std::string_view path, const std::string& token,
                                        const std::optional<std::string>& body) {
    const auto port = port_of(address);
    if (!port || !own_listener(*port)) return HostReply{0, {}};
    auto ran = landing::run_curl(host_config(address + std::string(path), token, body), kBodyMax + 16);
    switch (ran.kind) {
        case landing::CurlOutcome::Kind::NoCurl: return std::unexpected(Fail::of(std::string(kNeedsCurl)));
        case landing::CurlOutcome::Kind::WaitFailed: return std::unexpected(Fail::of(std::string(kUnreachable)));
        case landing::CurlOutcome::Kind::TooLarge: return std::unexpected(Fail::of(std::string(kHostTooLarge)));
        case landing::CurlOutcome::Kind::Ran: break;
    }
    if (ran.exit_code == 63) return std::unexpected(Fail::of(std::string(kHostTooLarge)));
    auto split = landing::split_status(ran.out);
    if (split.body.size() > kBodyMax) return std::unexpected(Fail::of(std::string(kHostTooLarge)));
    return HostReply{split.code, std::move(split.body)};
}

bool control_free(std::string_view s) {
    std::size_t pos = 0;
    while (auto c = utf8::next(s, pos))
        if (utf8::is_control(*c)) return false;
    return true;
}

std::optional<std::uint64_t> unsigned_member(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

const Json* member_of(const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

bool is_land_state(std::string_view s) {
    for (std::string_view n : {"requested", "waiting", "checking", "landing", "landed", "refused", "reverted", "superseded"})
        if (s == n) return true;
    return false;
}

std::optional<HostProject> host_project(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto n = name(member_of(value, "name"));
    if (!n) return std::nullopt;
    return HostProject{*n, name(member_of(value, "forge")).value_or(""),
                       name(member_of(value, "target_branch")).value_or(""),
                       name(member_of(value, "land_trigger")).value_or("forge")};
}

std::expected<std::vector<HostProject>, Fail> greet(const Host& host, const Caller& caller) {
    auto reply = caller(host, "/api/v1/hello", std::nullopt);
    if (!reply) return std::unexpected(std::move(reply).error());
    if (reply->code == 404) return std::unexpected(Fail::not_set_up());
    auto body = ok_body(*reply);
    if (!body) return std::unexpected(Fail::of(std::move(body).error()));
    auto doc = parse_json(*body);
    if (!doc) return std::unexpected(Fail::of(std::string(kUnreadable)));
    const Json* api = doc->is_object() ? member_of(*doc, "api") : nullptr;
    if (!api || !api->is_string() || *api != "corvex-host-api-1")
        return std::unexpected(Fail::of(std::string(kOtherVersion)));
    const Json* tenants = member_of(*doc, "tenants");
    if (!tenants || !tenants->is_array()) return std::unexpected(Fail::of(std::string(kUnreadable)));
    if (tenants->size() != 1) return std::unexpected(Fail::of(std::string(kSeveralTeams)));
    std::vector<HostProject> projects;
    const Json& tenant = (*tenants)[0];
    if (const Json* list = tenant.is_object() ? member_of(tenant, "projects") : nullptr; list && list->is_array())
        for (const auto& p : *list)
            if (auto hp = host_project(p)) projects.push_back(std::move(*hp));
    return projects;
}

}  // namespace

std::string Fail::text(const Fail& fail) {
    return fail.kind == Kind::NotSetUp ? std::string(kNotSetUp) : fail.message;
}

std::string default_address() { return std::string(kAddressPrefix) + std::to_string(kDefaultPort); }

std::optional<Host> host() {
    auto status = landing::local_status_file(platform::app_data_dir(), landing::home());
    if (!status || !status->has_parent_path()) return std::nullopt;
    const fs::path api = status->parent_path() / "api";
    return Host{api / "addr", api / "token"};
}

std::expected<std::optional<std::string>, std::string> read_addr(const fs::path& path) {
    auto bytes = state_file::read_file(path, 64, state_file::Links::Refuse);
    if (!bytes) return std::unexpected(std::string(kBadAddress));
    if (!*bytes) return std::optional<std::string>();
    std::string_view s = **bytes;
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!s.starts_with(prefix) || !s.ends_with('\n')) return std::unexpected(std::string(kBadAddress));
    const std::string_view port = s.substr(prefix.size(), s.size() - prefix.size() - 1);
    if (port.empty() || port.size() > 5 || port.front() == '0' ||
        !std::all_of(port.begin(), port.end(), text::is_ascii_digit))
        return std::unexpected(std::string(kBadAddress));
    auto v = text::parse_u64(port);
    if (!v || *v > 65535) return std::unexpected(std::string(kBadAddress));
    return std::optional<std::string>(std::string(kAddressPrefix) + std::string(port));
}

std::string host_down(std::string_view address) {
    const auto colon = address.rfind(':');
    const std::string_view port = colon == std::string_view::npos ? address : address.substr(colon + 1);
    return fmt::format("Landing on this computer does not answer on port {}. Start it with: corvex-host run --port {}",
                       port, port);
}

std::expected<HostReply, Fail> call(const Host& host, std::string_view path, const std::optional<std::string>& body) {
    const auto token = read_token(host.token);
    if (!token) {
        auto addr = read_addr(host.addr);
        if (addr && !*addr) return std::unexpected(Fail::not_set_up());
        return std::unexpected(Fail::of(std::string(kNoSignIn)));
    }
    auto first = read_addr(host.addr);
    if (!first) return std::unexpected(Fail::of(std::move(first).error()));
    const std::string address = first->value_or(default_address());
    auto reply = run_once(address, path, *token, body);
    if (!reply || reply->code != 0) return reply;
    // No HTTP answer: the host may have restarted on another port.
    auto again = read_addr(host.addr);
    if (!again) return std::unexpected(Fail::of(std::move(again).error()));
    if (!*again) {
        if (!*first) return std::unexpected(Fail::not_set_up());
        return std::unexpected(Fail::of(host_down(address)));
    }
    auto retried = run_once(**again, path, *token, body);
    if (!retried || retried->code != 0) return retried;
    return std::unexpected(Fail::of(host_down(**again)));
}

std::expected<std::string, std::string> ok_body(const HostReply& reply) {
    if (reply.code == 200 || reply.code == 202) return reply.body;
    std::optional<std::string> code;
    if (auto doc = parse_json(reply.body); doc && doc->is_object())
        if (const Json* e = member_of(*doc, "error"); e && e->is_string()) code = e->get<std::string>();
    auto is = [&](std::string_view c) { return code && *code == c; };
    switch (reply.code) {
        case 0: return std::unexpected(std::string(kUnreachable));
        case 400:
            if (is("tenant_required")) return std::unexpected(std::string(kSeveralTeams));
            return std::unexpected("Landing did not accept the request from Corvex Code.");
        case 401: return std::unexpected("Landing on this computer did not accept Corvex Code's sign-in.");
        case 403:
            return std::unexpected(
                "Landing on this computer refused the request: it takes requests from this computer only, without a "
                "web page's origin.");
        case 404:
            if (is("unknown_land")) return std::unexpected("Landing no longer knows this land.");
            if (is("unknown_project")) return std::unexpected("Landing on this computer does not know this project.");
            break;
        case 405:
            return std::unexpected("Landing on this computer does not take this request: update Corvex Code or the host.");
        case 408: return std::unexpected("Landing on this computer took too long to read the request: try again.");
        case 411:
        case 413:
        case 415:
        case 431: return std::unexpected("Landing did not accept the request from Corvex Code.");
        case 429: return std::unexpected("Landing has too many open lands: try again when some finished.");
        case 500:
            return std::unexpected(
                "Landing on this computer failed on this request: try again, or look at the host's log.");
        case 503:
            if (is("busy")) return std::unexpected("Landing on this computer is busy: try again in a moment.");
            return std::unexpected("Landing on this computer has not started its queue yet.");
        default: break;
    }
    return std::unexpected("Landing on this computer could not take the request.");
}

std::expected<std::vector<HostProject>, Fail> projects_via(const Host& host, const Caller& caller, const fs::path& key,
                                                          const std::string& address, Clock::time_point now) {
    {
        std::lock_guard lock(HELLOS_LOCK);
        auto it = hellos().find(key);
        if (it != hellos().end() && it->second.address == address && now >= it->second.at &&
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at).count() < 300)
            return it->second.projects;
    }
    auto projects = greet(host, caller);
    if (!projects) return projects;
    std::lock_guard lock(HELLOS_LOCK);
    hellos()[key] = Greeting{address, now, *projects};
    return projects;
}

void forget(const fs::path& key) {
    std::lock_guard lock(HELLOS_LOCK);
    hellos().erase(key);
}

std::expected<Lands, std::string> lands_of(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return std::unexpected(std::string(kUnreadable));
    const Json* list = member_of(*doc, "lands");
    if (!list || !list->is_array()) return std::unexpected(std::string(kUnreadable));
    Lands out;
    const std::size_t skip = list->size() > kLandsRead ? list->size() - kLandsRead : 0;
    for (std::size_t i = skip; i < list->size(); ++i) {
        const Json& e = (*list)[i];
        if (auto l = land(&e)) {
            out.lands.push_back(std::move(*l));
            continue;
        }
        Unread u;
        if (e.is_object()) {
            u.number = unsigned_member(e, "number");
            u.task = name(member_of(e, "task"));
            u.project = name(member_of(e, "project"));
        }
        out.unread.push_back(std::move(u));
    }
    return out;
}

std::optional<Land> land(const Json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    const Json& v = *value;
    Land l;
    const Json* state = member_of(v, "state");
    if (!state || !state->is_string() || !is_land_state(state->get_ref<const std::string&>())) return std::nullopt;
    l.state = state->get<std::string>();
    const Json* sha = member_of(v, "head_sha");
    if (!sha || !sha->is_string()) return std::nullopt;
    l.head_sha = text::lower_ascii(sha->get_ref<const std::string&>());
    if ((l.head_sha.size() != 40 && l.head_sha.size() != 64) ||
        !std::all_of(l.head_sha.begin(), l.head_sha.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    auto id = name(member_of(v, "id"));
    auto project = name(member_of(v, "project"));
    auto number = unsigned_member(v, "number");
    if (!id || !project || !number || *number == 0) return std::nullopt;
    l.id = *id;
    l.project = *project;
    l.number = *number;
    l.task = name(member_of(v, "task"));
    l.reason = text(member_of(v, "reason"));
    l.position = unsigned_member(v, "position");
    l.held = name(member_of(v, "held"));
    l.since = name(member_of(v, "since"));
    if (const Json* u = member_of(v, "web_url"); u && u->is_string() && landing::https_page(u->get_ref<const std::string&>()))
        l.web_url = u->get<std::string>();
    return l;
}

std::optional<std::string> name(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view t = utf8::trim(value->get_ref<const std::string&>());
    if (t.empty() || t.size() > 128 || !control_free(t)) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& raw = value->get_ref<const std::string&>();
    std::string blanked;
    std::size_t pos = 0;
    while (auto c = utf8::next(raw, pos)) utf8::append(blanked, utf8::is_control(*c) ? U' ' : *c);
    std::string t(utf8::trim(blanked));
    if (t.empty()) return std::nullopt;
    if (utf8::count(t) > 200) return utf8::first_chars(t, 200) + "\u2026";
    return t;
}

bool own_listener(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    if (!in) return false;
    const uid_t me = ::getuid();
    bool ours = false, foreign = false;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;  // LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The kernel prints the address as the 32-bit word in host order and
        // the port as a number: 127.0.0.1 is 0100007F on a little-endian host.
        unsigned long addr = 0, p = 0;
        try {
            addr = std::stoul(local.substr(0, colon), nullptr, 16);
            p = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (p != port || addr != htonl(0x7F000001u)) continue;
        if (uid == me) ours = true;
        else foreign = true;
    }
    return ours && !foreign;
}

namespace testing {

void clear_greetings() {
    std::lock_guard lock(HELLOS_LOCK);
    hellos().clear();
}

}  // namespace testing

}  // namespace corvex::weave_client
