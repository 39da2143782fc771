#include "workspace/keys_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/nofollow.hpp"

namespace corvex::keys_file {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> os_fail(int err, const fs::path& p) { return fail(Error::from_errno(err, p.string())); }

Status make_folder(const fs::path& dir) {
    // The data folder (and what is made on the way to it) is private to the person.
    return nofollow::make_folders(dir, 0700);
}

}  // namespace

Result<fs::path> path(const command::Host* host) {
    std::optional<fs::path> dir = host ? host->data_dir() : std::nullopt;
    if (!dir || dir->empty()) return fail("The app's data folder is not ready yet.");
    return *dir / "keys.json";
}

Result<Loaded> load(const fs::path& file) {
    // O_NOFOLLOW: a link is refused rather than read through; O_NONBLOCK: a
    // pipe in its place must not hang the caller.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        int err = errno;
        if (err == ENOENT) return Loaded{file, {}};
        if (err == ELOOP) return fail("It is not a file.");
        return os_fail(err, file);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_fail(errno, file);
    if (!S_ISREG(st.st_mode)) return fail("It is not a file.");
    if (static_cast<std::uintmax_t>(st.st_size) > LIMIT) return fail("It is larger than 64 KB.");

    std::string text(LIMIT + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t r = ::read(fd.get(), text.data() + got, text.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno, file);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // The file may have grown since it was measured.
    if (got > LIMIT) return fail("It is larger than 64 KB.");
    text.resize(got);
    if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
    return Loaded{file, std::move(text)};
}

Status save(const fs::path& file, std::string_view text) {
    if (text.size() > LIMIT) return fail("keys.json would be larger than 64 KB.");
    TRY(Json doc, parse_json(text));
    auto keys = doc.is_object() ? doc.find("keys") : doc.end();
    if (!doc.is_object() || keys == doc.end() || !keys->is_object()) {
        return fail("keys.json needs a \"keys\" object.");
    }

    TRY_VOID(make_folder(file.parent_path()));
    // The document may name keys: the person's alone whatever the umask.
    return state_file::write_atomic(file, text, {.mode = 0600});
}

void register_commands(command::Registry& registry) {
    registry.add("keys_file_load", [](command::Call& call) -> Result<Json> {
        TRY(auto file, path(call.host()));
        TRY(auto loaded, load(file));
        Json out = Json::object();
        out["path"] = loaded.path.string();
        out["text"] = std::move(loaded.text);
        return out;
    });
    registry.add("keys_file_save", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::KeysFileSave::read(call));
        TRY(auto file, path(call.host()));
        TRY_VOID(save(file, a.json));
        return Json(nullptr);
    });
}

}  // namespace corvex::keys_file
