/*
 * Puts private text on the disk in one atomic step and reads JSON back. write_private prints its
 * document and passes the text to write_private_text, which makes the folder, takes a temporary
 * name from the process id and a process-wide counter, and leaves the file work to write_via.
 * Errors travel back as Status or Result values, while read_json folds them into an empty
 * optional.
 */
#include "attach/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_write_seq{0};

constexpr std::uintmax_t kReadLimit = 64ull << 20;

}  // namespace

std::uint64_t next_write_seq() { return g_write_seq.fetch_add(1); }

Status write_via(const fs::path& target, const fs::path& temp, std::string_view bytes) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // With O_EXCL a name already in use fails here, ahead of undo, so a file this call did not
    // create is not unlinked.
    if (!fd.valid()) return fail(os_error_text(errno));
    // err is a copy taken before the close and the unlink, which may both change errno.
    auto undo = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return fail(os_error_text(err));
    };
    // The mode given at creation is cut by the umask; 0600 is wanted whatever it is.
    if (::fchmod(fd.get(), 0600) != 0) return undo(errno);
    if (auto w = fd_io::write_all(fd.get(), bytes); !w) return undo(w.error());
    // Flushed before the rename, since a crash could otherwise leave the target's name on
    // incomplete data.
    if (::fsync(fd.get()) != 0) return undo(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return undo(errno);
    return {};
}

Result<std::string> indented(const Json& document) {
    try {
        return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

fs::path private_temp(const fs::path& target, std::uint64_t seq) {
    std::string name = target.filename().string();
    // For target a/hook.json, process 41 and seq 0 the result is a/.hook.json.41.0.tmp.
    if (name.empty() || !utf8::valid(name)) name = "corvex";
    return target.parent_path() /
           ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp");
}

Status write_private_text(const fs::path& path, std::string_view text) {
    const fs::path folder = path.parent_path();
    if (folder.empty() || path.filename().empty()) return fail("no config dir");
    if (auto made = nofollow::make_folders(folder); !made) return made;
    return write_via(path, private_temp(path, next_write_seq()), text);
}

Status write_private(const fs::path& path, const Json& document) {
    if (path.parent_path().empty() || path.filename().empty()) return fail("no config dir");
    // Printed before the disk is touched, so a document that cannot be printed leaves no new
    // folder behind.
    TRY(auto text, indented(document));
    return write_private_text(path, text);
}

std::optional<Json> read_json(const fs::path& path) {
    auto bytes = state_file::read_bytes(path, kReadLimit, state_file::Links::Follow);
    if (!bytes || !*bytes) return std::nullopt;
    auto doc = parse_json(**bytes);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

}  // namespace corvex::attach
