#include "team_stop/freeze.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "cloud/text_rules.hpp"
#include "landing/status_file.hpp"
#include "platform/platform.hpp"

namespace corvex::team_stop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFreezeKeys[] = {"v", "since", "source", "reason", "by"};

std::optional<std::uint64_t> freeze_version(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The five values in the order of the keys.
std::optional<Freeze> freeze_of_values(const Json* values[5]) {
    for (int i = 1; i < 5; ++i) {
        if (!values[i] || !values[i]->is_string()) return std::nullopt;
    }
    if (!values[0]) return std::nullopt;
    auto v = freeze_version(*values[0]);
    if (!v) return std::nullopt;
    return Freeze{*v, values[1]->get<std::string>(), values[2]->get<std::string>(), values[3]->get<std::string>(),
                  values[4]->get<std::string>()};
}

// Flushes a folder's entries (a rename or a removal in it) to disk; a
// failure loses nothing already done.
void sync_freeze_folder(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Creates `dir` and its missing ancestors, each 0700 whatever the umask.
bool make_freeze_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::is_directory(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) == 0) {
            (void)::chmod(it->c_str(), 0700);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return fs::is_directory(dir, ec);
}

// Writes `bytes` to `tmp` (created exclusively, never through a link),
// flushes and renames it over `path`; the temporary is removed on failure.
bool replace_freeze(const fs::path& tmp, const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    bool ok = ::fchmod(fd.get(), 0600) == 0 && fd_io::write_all(fd.get(), bytes).has_value() &&
              ::fsync(fd.get()) == 0;
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) (void)::unlink(tmp.c_str());
    return ok;
}

}  // namespace

Json Freeze::to_json() const {
    Json doc = Json::object();
    doc["v"] = v;
    doc["since"] = since;
    doc["source"] = source;
    doc["reason"] = reason;
    doc["by"] = by;
    return doc;
}

Result<std::string> written(const Freeze& record) {
    try {
        return record.to_json().dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::optional<Freeze> parse_freeze(std::string_view text) {
    bool repeated = false;
    JsonParseOptions options;
    options.on_repeated_key = [&](std::string_view object_path, std::string_view key) {
        if (!object_path.empty()) return;
        for (const char* k : kFreezeKeys) repeated = repeated || key == k;
    };
    auto doc = parse_json(text, options);
    if (!doc || repeated) return std::nullopt;
    const Json* values[5] = {};
    if (doc->is_object()) {
        for (int i = 0; i < 5; ++i) {
            auto it = doc->find(kFreezeKeys[i]);
            if (it != doc->end()) values[i] = &*it;
        }
    } else if (doc->is_array() && doc->size() == 5) {
        for (std::size_t i = 0; i < 5; ++i) values[i] = &(*doc)[i];
    } else {
        return std::nullopt;
    }
    return freeze_of_values(values);
}

Freeze damaged_record() { return Freeze{1, "", "local", "", ""}; }

fs::path freeze_file_in(const fs::path& data_dir, const std::optional<fs::path>& home) {
    if (auto status = landing::local_status_file(data_dir, home)) {
        // A bare relative name has no folder of its own to stand beside.
        if (status->has_parent_path()) return status->parent_path() / "freeze.json";
    }
    return data_dir / "freeze.json";
}

fs::path freeze_file() { return freeze_file_in(platform::app_data_dir(), platform::home_var_os()); }

std::optional<Freeze> read_freeze(const fs::path& path) {
    auto text = state_file::read_file(path, kFreezeReadMax);
    if (text && !*text) return std::nullopt;
    if (!text || !utf8::valid(**text)) return damaged_record();
    if (auto record = parse_freeze(**text)) return record;
    return damaged_record();
}

Result<Freeze> freeze_at(const fs::path& path, std::string_view reason, std::string_view since) {
    TRY(std::string cleaned, clean_reason(reason));
    if (auto current = read_freeze(path); current && !current->damaged()) return *current;
    const Freeze record{1, std::string(since), "local", std::move(cleaned), "app"};
    TRY(std::string bytes, written(record));
    if (!path.has_parent_path() || !path.has_filename()) return fail("The stop has no folder to go to.");
    const fs::path dir = path.parent_path();
    if (!make_freeze_folders(dir)) return fail("Could not make the folder for the stop.");
    const fs::path tmp = state_file::temporary_path(path);
    if (!replace_freeze(tmp, path, bytes)) return fail("Could not write the stop on this computer.");
    sync_freeze_folder(dir);
    return record;
}

Status thaw_at(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return fail("Could not lift the stop on this computer.", Error::from_errno(errno, path.string()).message);
    }
    if (path.has_parent_path()) sync_freeze_folder(path.parent_path());
    return {};
}

Json team_stop_local() {
    auto record = read_freeze(freeze_file());
    return Json{{"frozen", record ? record->to_json() : Json(nullptr)}};
}

}  // namespace corvex::team_stop
