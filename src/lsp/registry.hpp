// Which language server serves a file, and the one process-wide registry of
// running servers per (place, working folder, kind): admission by the
// companion, the start on this computer or a host, the handshake, the
// remembered failures (60 s), and the stops of one folder or of everything.
//
// Admission is a policy gate, not a sandbox: an admitted server loads the
// project's own code and settings (a project's typescript package, build
// configuration) with the person's rights.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostfs/hostfs.hpp"
#include "lsp/conn.hpp"

namespace corvex::lsp {

struct ServerKind {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    // The server's own settings at "initialize" (`initializationOptions`); null for none.
    Json options = nullptr;
};

struct FileType {
    std::string ext;  // lower case
    std::string kind;
    std::string language_id;
    std::string label;
};

struct FileServer {
    ServerKind kind;
    std::string language_id;
    std::string label;
};

struct Admit {
    enum class Kind { Admitted, Unavailable, Refused, NoClientCalls };
    Kind kind = Kind::Unavailable;
    std::string text;  // for Refused
    bool operator==(const Admit&) const = default;
};

using SrvRef = std::shared_ptr<Srv>;

// How long the admission call on this computer may take.
inline constexpr std::chrono::seconds kAdmitLimit{30};
// How long a failed start is answered from memory.
inline constexpr std::chrono::seconds kMissFresh{60};
inline constexpr std::string_view kOutside = "This file is outside the project.";

std::optional<FileServer> server_for(std::string_view path);
std::expected<std::string, std::string> below(std::string_view root, std::string_view path);
std::string uri_of(std::string_view path);

// The 14 arguments of the admission call.
std::vector<std::string> admit_args(const std::string& root, const std::string& program);
Admit admit_answer(std::string_view text);

struct Spawned {
    std::unique_ptr<Pipe> pipe;
    std::function<void(SrvRef)> starter;
};
std::expected<Spawned, Admit> spawn_local(const std::string& root, const ServerKind& kind);
std::expected<Spawned, Admit> spawn_host(const std::string& host, const std::string& root, const std::string& kind);

// The parameters of "initialize" for `root`, with the server's own `options`.
Json initialize_params(const std::string& root, const Json& options = nullptr);

struct Found {
    SrvRef srv;
    std::string uri;
};
std::optional<Found> find(const hostfs::At& place, const std::string& cwd, std::string_view path);
std::expected<SrvRef, Admit> ensure(const hostfs::At& place, const std::string& cwd, const ServerKind& kind,
                                    const Sink& sink);
void stop(const hostfs::At& place, const std::string& cwd);
void shutdown_all(std::vector<SrvRef> servers);
// The registry's whole content, leaving it empty (the exit's step).
std::vector<SrvRef> take_all();
// The exit's step: every server out of the registry and shut down in parallel.
void stop_all();

namespace testing {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);
// How long the admission call on this computer may take (`kAdmitLimit`).
void set_admit_limit(std::chrono::milliseconds limit);
// Replaces the login PATH for finding and starting servers and the admission
// call; none: the login shell's.
void set_path(std::optional<std::string> path);
void add_kind(ServerKind kind);
void add_type(FileType type);
// The build's tables again, the registry, misses and clock emptied.
void reset();
// The servers in the registry, alive or not.
std::size_t registered();
}  // namespace testing

}  // namespace corvex::lsp
