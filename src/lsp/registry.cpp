/*
 * Finds the language server for a file, starts it when needed and keeps the running ones in one
 * shared map. server_for picks a kind by extension, and ensure takes it through the registry, the
 * remembered failures, the admission call, the spawn and the handshake, with a lock per key around
 * the slow steps. find looks up a live server and starts nothing. A local and a host start both
 * come back as a Spawned, a pipe and a starter. Stops take the references out under the registry's
 * lock and shut the servers down after it is released.
 */
#include "lsp/registry.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "code/paths.hpp"
#include "code/save.hpp"
#include "companion/acp.hpp"
#include "companion/instance.hpp"
#include "hostfs/link.hpp"
#include "platform/off_main.hpp"

namespace corvex::lsp {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Tables {
    std::vector<ServerKind> kinds;
    std::vector<FileType> types;
};

Tables built_in() {
    Tables t;
    // The TypeScript server would otherwise fetch type packages from the npm
    // registry on its own (npm runs in the background, reaching the network
    // and outliving the server): it reads the project's own types only.
    t.kinds = {{"typescript", "typescript-language-server", {"--stdio"}, {{"disableAutomaticTypingAcquisition", true}}},
               {"rust", "rust-analyzer", {}}};
    for (const char* ext : {"ts", "mts", "cts"}) t.types.push_back({ext, "typescript", "typescript", "TypeScript"});
    t.types.push_back({"tsx", "typescript", "typescriptreact", "TypeScript"});
    for (const char* ext : {"js", "mjs", "cjs"}) t.types.push_back({ext, "typescript", "javascript", "JavaScript"});
    t.types.push_back({"jsx", "typescript", "javascriptreact", "JavaScript"});
    t.types.push_back({"rs", "rust", "rust", "Rust"});
    return t;
}

std::mutex g_tables_lock;
Tables g_tables = built_in();

std::atomic<std::int64_t> g_admit_limit_ms{std::chrono::milliseconds(kAdmitLimit).count()};

std::mutex g_clock_lock;
testing::Clock g_clock;

std::mutex g_path_lock;
std::optional<std::string> g_path;  // set: replaces the login PATH

// An entry is added once the handshake is done and leaves through forget, stop or take_all. It may
// hold a server that has died, so lookups go through live. Here and for g_misses a lock that
// yields nothing is handled like an empty map.
Poisonable<std::map<Key, SrvRef>> g_registry;
Poisonable<std::map<Key, std::pair<SteadyClock::time_point, Admit>>> g_misses;
std::mutex g_start_map_lock;
std::map<Key, std::shared_ptr<std::mutex>> g_start_locks;

// The test clock is called with g_clock_lock held, so it must not call set_clock. record and
// fresh_miss call now() while holding g_misses, which makes the lock order misses first, clock
// second.
SteadyClock::time_point now() {
    std::lock_guard lock(g_clock_lock);
    return g_clock ? g_clock() : SteadyClock::now();
}

std::optional<std::string> server_path() {
    {
        std::lock_guard lock(g_path_lock);
        if (g_path) return *g_path;
    }
    return acp::login_path();
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    {
        std::lock_guard lock(g_path_lock);
        if (g_path) return process::find_program(name, *g_path);
    }
    return acp::which(name);
}

// A local place has no alias and is keyed with an empty host. stop builds its host the same way,
// and the two must agree or it would miss the local servers.
Key key_of(const hostfs::At& place, const std::string& cwd, const std::string& server) {
    return Key{place.alias().value_or(""), cwd, server};
}

void record(const Key& key, const Admit& outcome) {
    auto misses = g_misses.lock();
    if (!misses) return;
    (**misses)[key] = {now(), outcome};
}

SrvRef live(const Key& key) {
    auto reg = g_registry.lock();
    if (!reg) return nullptr;
    auto it = (*reg)->find(key);
    if (it == (*reg)->end() || !it->second->alive.load()) return nullptr;
    return it->second;
}

std::optional<Admit> fresh_miss(const Key& key) {
    auto misses = g_misses.lock();
    if (!misses) return std::nullopt;
    auto it = (*misses)->find(key);
    if (it == (*misses)->end()) return std::nullopt;
    if (now() - it->second.first >= kMissFresh) return std::nullopt;
    return it->second.second;
}

// Asks the companion binary to run the server program with --version and reads the verdict from
// what it prints. A missing binary, one without client calls and a run that fails other than by
// timeout all give NoClientCalls; a timeout or too much output gives Unavailable.
Admit admit_local(const std::string& root, const ServerKind& kind) {
    auto exe = instance::binary();
    if (!exe) return {Admit::Kind::NoClientCalls, {}};
    if (!acp::has_client_calls(*exe)) return {Admit::Kind::NoClientCalls, {}};
    process::Command c(exe->string(), admit_args(root, kind.program));
    c.cwd = root;
    if (auto path = server_path()) c.set_env("PATH", *path);
    off_main::Options opts;
    opts.out_limit = std::uint64_t{4} << 20;
    opts.err_limit = 0;
    auto ran = off_main::output_within(std::move(c), std::chrono::milliseconds(g_admit_limit_ms.load()), opts);
    if (!ran) {
        // A companion that hangs holds the key's start lock: it is ended at
        // the limit and the outcome remembered like any other no.
        if (ran.error().message.starts_with("timed out")) {
            std::fprintf(stderr, "[lsp] the admission of %s in %s %s\n", kind.program.c_str(), root.c_str(),
                         ran.error().message.c_str());
            return {Admit::Kind::Unavailable, {}};
        }
        return {Admit::Kind::NoClientCalls, {}};
    }
    if (ran->out_too_large) return {Admit::Kind::Unavailable, {}};
    return admit_answer(utf8::lossy(ran->out));
}

// The same question put to a host. The error text "missing" means NoClientCalls here, while
// spawn_host turns it into Unavailable.
Admit admit_host(const hostfs::At& place, const std::string& root, const ServerKind& kind) {
    if (code::host_client(place)) return {Admit::Kind::NoClientCalls, {}};
    auto ran = place.corvex(root, admit_args(root, kind.program));
    if (!ran) {
        if (ran.error().message == "missing") return {Admit::Kind::NoClientCalls, {}};
        return {Admit::Kind::Unavailable, {}};
    }
    return admit_answer(utf8::lossy(ran->out));
}

// Removes `srv`'s entry while that entry still holds it.
void forget(const Srv& srv) {
    auto reg = g_registry.lock();
    if (!reg) return;
    auto it = (*reg)->find(srv.key);
    // The pointer is compared as well as the key: when ensure has already put a new server in
    // place of a dead one, the old one's late end must not remove its successor.
    if (it != (*reg)->end() && it->second.get() == &srv) (*reg)->erase(it);
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<FileServer> server_for(std::string_view path) {
    // The extension comes from the last path part, so a dot in a folder name does not count:
    // "v1.2/Makefile" and "a." have none, and "src/App.TSX" gives "tsx".
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::lock_guard lock(g_tables_lock);
    // The first matching type whose kind exists wins. A type that add_type appends for "ts"
    // therefore has no effect while the built-in one is there.
    for (const auto& t : g_tables.types) {
        if (t.ext != ext) continue;
        for (const auto& k : g_tables.kinds) {
            if (k.name == t.kind) return FileServer{k, t.language_id, t.label};
        }
    }
    return std::nullopt;
}

// Joins a project path to `root` by text alone, without touching the disk. Leading "./" is
// dropped; an empty path, an absolute one, an empty part or a ".." part gives kOutside. With root
// "/p", "./src/a.ts" gives "/p/src/a.ts", while "src//a.ts" and "src/../a.ts" are refused.
std::expected<std::string, std::string> below(std::string_view root, std::string_view path) {
    std::string_view p = utf8::trim(path);
    while (p.starts_with("./")) p.remove_prefix(2);
    bool ok = !p.empty() && p.front() != '/';
    if (ok) {
        std::size_t start = 0;
        for (;;) {
            const auto slash = p.find('/', start);
            const std::string_view part = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
            if (part.empty() || part == "..") {
                ok = false;
                break;
            }
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    if (!ok) return std::unexpected(std::string(kOutside));
    std::string out(root);
    out += '/';
    out += p;
    return out;
}

std::string uri_of(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '/' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<std::string> admit_args(const std::string& root, const std::string& program) {
    return {"client", "exec", "--json", "--session", "cloud-editor", "--agent", "cloud-lsp",
            "--project-root", root, "--cwd", root, "--", program, "--version"};
}

// The last line that is an object of kind "client.exec" or "error" decides, so the lines are read
// from the end; blank lines, other kinds and text that is not JSON are skipped. Exit code 0
// admits, while 127 or a missing code gives Unavailable. An "error" with code "forbidden" is
// Refused with its message. With no deciding line the answer is Unavailable.
Admit admit_answer(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = utf8::trim(*it);
        if (line.empty()) continue;
        auto v = parse_json(line);
        if (!v || !v->is_object()) continue;
        auto k = v->find("kind");
        if (k == v->end() || !k->is_string()) continue;
        const std::string& kind = k->get_ref<const std::string&>();
        if (kind == "client.exec") {
            auto code = v->find("exit_code");
            const bool yes = code != v->end() && (code->is_number_integer() || code->is_number_unsigned()) &&
                             code->get<std::int64_t>() == 0;
            return yes ? Admit{Admit::Kind::Admitted, {}} : Admit{Admit::Kind::Unavailable, {}};
        }
        if (kind == "error") {
            const Json* c = nullptr;
            const Json* m = nullptr;
            if (auto e = v->find("error"); e != v->end() && e->is_object()) {
                if (auto cc = e->find("code"); cc != e->end()) c = &*cc;
                if (auto mm = e->find("message"); mm != e->end()) m = &*mm;
            }
            if (c && c->is_string() && c->get_ref<const std::string&>() == "forbidden") {
                return {Admit::Kind::Refused, m && m->is_string() ? m->get<std::string>() : std::string("refused")};
            }
            return {Admit::Kind::Unavailable, {}};
        }
    }
    return {Admit::Kind::Unavailable, {}};
}

std::expected<Spawned, Admit> spawn_local(const std::string& root, const ServerKind& kind) {
    auto exe = find_program(kind.program);
    if (!exe) return std::unexpected(Admit{Admit::Kind::Unavailable, {}});
    process::Command c(exe->string(), kind.args);
    c.cwd = root;
    c.in = process::Stdio::pipe();
    c.out = process::Stdio::pipe();
    // A piped stderr that nobody reads would fill up and block the server.
    c.err = process::Stdio::null();
    if (auto path = server_path()) c.set_env("PATH", *path);
    auto child = process::Child::start(std::move(c));
    if (!child) return std::unexpected(Admit{Admit::Kind::Unavailable, {}});
    // stdout and the pid are taken from the child before it is moved into LocalPipe below. The
    // descriptors sit in shared_ptrs because std::function needs a copyable callable; the starter
    // moves them out, so it may be called once.
    auto out = std::make_shared<UniqueFd>(std::move(child->stdout_fd()));
    // Tells the reader when the server itself has exited.
    auto leader = std::make_shared<UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
    Spawned s;
    s.pipe = std::make_unique<LocalPipe>(std::move(*child));
    s.starter = [out, leader](SrvRef srv) { start_local_reader(std::move(srv), std::move(*out), std::move(*leader)); };
    return s;
}

// The host starts the server and answers with a session id, which the pipe and the reader both use
// to address it. "missing" gives Unavailable; other error texts travel in Refused and end up in
// open's note. An answer without a string "sid" is Unavailable.
std::expected<Spawned, Admit> spawn_host(const std::string& host, const std::string& root, const std::string& kind) {
    Json head = Json::object();
    head["op"] = "lsp_start";
    head["root"] = root;
    head["server"] = kind;
    auto r = hostfs::call(host, head, "", false);
    if (!r) {
        if (r.error() == "missing") return std::unexpected(Admit{Admit::Kind::Unavailable, {}});
        return std::unexpected(Admit{Admit::Kind::Refused, r.error()});
    }
    auto sid = r->head.find("sid");
    if (sid == r->head.end() || !sid->is_string()) return std::unexpected(Admit{Admit::Kind::Unavailable, {}});
    Spawned s;
    std::string id = sid->get<std::string>();
    s.pipe = std::make_unique<HostPipe>(host, id);
    s.starter = [host, id](SrvRef srv) { start_host_reader(std::move(srv), host, id); };
    return s;
}

// A `root` of "/home/u/app" gives the folder name "app". UTF-16 is the one position encoding
// offered, so columns count UTF-16 code units. Null `options` are left out of the message rather
// than sent as null.
Json initialize_params(const std::string& root, const Json& options) {
    const auto slash = root.rfind('/');
    const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    Json folder = Json::object();
    folder["uri"] = uri_of(root);
    folder["name"] = name;
    Json caps = Json::object();
    caps["general"] = {{"positionEncodings", Json::array({"utf-16"})}};
    Json td = Json::object();
    td["synchronization"] = Json::object();
    td["synchronization"]["didSave"] = false;
    td["synchronization"]["dynamicRegistration"] = false;
    td["hover"] = {{"contentFormat", Json::array({"markdown", "plaintext"})}};
    td["definition"] = {{"linkSupport", true}};
    td["publishDiagnostics"] = Json::object();
    td["publishDiagnostics"]["relatedInformation"] = false;
    td["publishDiagnostics"]["versionSupport"] = true;
    caps["textDocument"] = std::move(td);
    caps["workspace"] = Json::object();
    caps["workspace"]["configuration"] = true;
    caps["workspace"]["workspaceFolders"] = true;
    caps["window"] = {{"workDoneProgress", false}};
    Json p = Json::object();
    p["processId"] = static_cast<std::int64_t>(::getpid());
    p["rootUri"] = uri_of(root);
    p["rootPath"] = root;
    p["workspaceFolders"] = Json::array({std::move(folder)});
    p["clientInfo"] = {{"name", "Corvex"}};
    p["capabilities"] = std::move(caps);
    if (!options.is_null()) p["initializationOptions"] = options;
    return p;
}

std::optional<Found> find(const hostfs::At& place, const std::string& cwd, std::string_view path) {
    auto served = server_for(path);
    if (!served) return std::nullopt;
    SrvRef srv = live(key_of(place, cwd, served->kind.name));
    if (!srv) return std::nullopt;
    auto joined = below(srv->root, path);
    if (!joined) return std::nullopt;
    return Found{std::move(srv), uri_of(*joined)};
}

std::expected<SrvRef, Admit> ensure(const hostfs::At& place, const std::string& cwd, const ServerKind& kind,
                                    const Sink& sink) {
    const Key key = key_of(place, cwd, kind.name);
    if (SrvRef s = live(key)) return s;
    std::shared_ptr<std::mutex> own;
    {
        std::lock_guard lock(g_start_map_lock);
        auto& slot = g_start_locks[key];
        if (!slot) slot = std::make_shared<std::mutex>();
        own = slot;
    }
    // Callers that waited here look again: the one before them may have started the server or
    // recorded a failure, and without the second look each would start its own. Starts for other
    // keys go on meanwhile, as g_start_map_lock is already released.
    std::lock_guard start(*own);
    if (SrvRef s = live(key)) return s;
    if (auto miss = fresh_miss(key)) return std::unexpected(*miss);
    auto folder = code::root_of(place, cwd);
    // This failure is not recorded, so the next call looks the folder up afresh.
    if (!folder) return std::unexpected(Admit{Admit::Kind::Unavailable, {}});
    const std::string root = utf8::lossy(folder->string());
    const Admit admitted = place.here() ? admit_local(root, kind) : admit_host(place, root, kind);
    if (admitted.kind != Admit::Kind::Admitted) {
        record(key, admitted);
        return std::unexpected(admitted);
    }
    auto spawned = place.here() ? spawn_local(root, kind) : spawn_host(*place.alias(), root, kind.name);
    if (!spawned) {
        record(key, spawned.error());
        return std::unexpected(spawned.error());
    }
    auto srv = std::make_shared<Srv>(key, root, std::move(spawned->pipe), sink, forget);
    // The reader must run before the request, because it takes in the answer that `request` waits
    // for.
    spawned->starter(srv);
    // The protocol fixes the order: initialize, its answer, then initialized. The server enters
    // the registry after that, so find cannot hand it to change or close too early. On failure it
    // is shut down, and the recorded refusal answers further calls for kMissFresh.
    if (auto init = srv->request("initialize", initialize_params(root, kind.options), 60); !init) {
        srv->shutdown();
        Admit refused{Admit::Kind::Refused, "The language server did not start: " + init.error()};
        record(key, refused);
        return std::unexpected(refused);
    }
    (void)Srv::notify(*srv->pipe, "initialized", Json::object());
    if (auto reg = g_registry.lock()) (**reg)[key] = srv;
    return srv;
}

// Forgetting the folder's misses too lets a start be tried again at once. The shutdown comes last,
// outside the locks, since `forget`, which ensure hands to each Srv, takes the registry's lock.
void stop(const hostfs::At& place, const std::string& cwd) {
    const std::string host = place.alias().value_or("");
    std::vector<SrvRef> servers;
    if (auto reg = g_registry.lock()) {
        for (auto it = (*reg)->begin(); it != (*reg)->end();) {
            if (it->first.host == host && it->first.cwd == cwd) {
                servers.push_back(std::move(it->second));
                it = (*reg)->erase(it);
            } else {
                ++it;
            }
        }
    }
    if (auto misses = g_misses.lock()) {
        std::erase_if(**misses, [&](const auto& e) { return e.first.host == host && e.first.cwd == cwd; });
    }
    shutdown_all(std::move(servers));
}

// One thread per server, so the total wait is about that of the slowest one; it returns when all
// have ended. An exception leaving a thread would end the process, hence the catch. Dropping the
// reference inside the thread lets a final destructor run there too. The pointers must not be
// null.
void shutdown_all(std::vector<SrvRef> servers) {
    std::vector<std::thread> threads;
    threads.reserve(servers.size());
    for (auto& s : servers) {
        threads.emplace_back([srv = std::move(s)]() mutable {
            try {
                srv->shutdown();
            } catch (...) {
                // One failed shutdown does not hold up the others.
            }
            srv.reset();
        });
    }
    for (auto& t : threads) t.join();
}

std::vector<SrvRef> take_all() {
    std::vector<SrvRef> out;
    if (auto reg = g_registry.lock()) {
        // Moving leaves null pointers in the map, which live would dereference; clearing under the
        // same lock keeps them from being seen.
        for (auto& [k, s] : **reg) out.push_back(std::move(s));
        (*reg)->clear();
    }
    return out;
}

void stop_all() { shutdown_all(take_all()); }

namespace testing {
void set_clock(Clock clock) {
    std::lock_guard lock(g_clock_lock);
    g_clock = std::move(clock);
}
void set_admit_limit(std::chrono::milliseconds limit) { g_admit_limit_ms = limit.count(); }
void set_path(std::optional<std::string> path) {
    std::lock_guard lock(g_path_lock);
    g_path = std::move(path);
}
void add_kind(ServerKind kind) {
    std::lock_guard lock(g_tables_lock);
    g_tables.kinds.push_back(std::move(kind));
}
void add_type(FileType type) {
    std::lock_guard lock(g_tables_lock);
    g_tables.types.push_back(std::move(type));
}
// The misses are cleared along with the test clock because their times may come from it and would
// mean nothing against the steady clock.
void reset() {
    {
        std::lock_guard lock(g_tables_lock);
        g_tables = built_in();
    }
    set_clock({});
    set_admit_limit(kAdmitLimit);
    {
        std::lock_guard lock(g_path_lock);
        g_path.reset();
    }
    if (auto misses = g_misses.lock()) (*misses)->clear();
    stop_all();
}
std::size_t registered() {
    auto reg = g_registry.lock();
    return reg ? (*reg)->size() : 0;
}
}  // namespace testing

}  // namespace corvex::lsp
