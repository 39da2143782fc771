/*
 * Turns a name from a transcript into a file that may be shown, then describes it, reads its head
 * or opens it. The three entry points first call `resolve_kind` for this computer or
 * `resolve_host_kind` for another host; both answer Resolved, Gone or a refusal. `withheld_at`
 * must come next, before the content is fetched, read or opened here. A host's content comes
 * through a local copy with a size bound, while here the descriptor in Resolved ties the head
 * reader and the opener to the file that was checked.
 */
#include "media/files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "media/opening.hpp"
#include "media/serve.hpp"
#include "media/withheld.hpp"

namespace corvex::media {

namespace {

// The root "/" becomes an empty view, which resolve_kind() takes to mean no session folder. The
// result points into `text` and must not outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// Joins by text alone and leaves "~/" as it is, since this computer's home is not the host's.
// "/work/" with "a.png" gives "/work/a.png", and "/" gives "/a.png".
std::string host_path(std::string_view cwd, std::string_view path) {
    if (path.starts_with('/') || path.starts_with("~/")) return std::string(path);
    return std::string(without_trailing_slashes(cwd)) + "/" + std::string(path);
}

// Size and time in hex, the time's digits put in front from the lowest up: size 255 and mtime 16
// give "ff-10". The loop writes nothing for 0, hence the separate case.
std::string version(std::uint64_t size, Nanos mtime) {
    std::string ns;
    if (mtime == 0) ns = "0";
    for (Nanos n = mtime; n > 0; n /= 16) ns.insert(ns.begin(), "0123456789abcdef"[static_cast<int>(n % 16)]);
    return fmt::format("{:x}-{}", size, ns);
}

// A folder that is no file system root: it has a parent.
bool has_parent(std::string_view canonical) { return canonical != "/" && !canonical.empty(); }

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Whether the resolved file's path still leads, without a link, to the very
// file that was resolved.
bool still_there(const Resolved& file) {
    // The name is opened again and both descriptors are compared by device and inode. While the
    // first stays open its inode number cannot go to a new file, so equal numbers mean the same
    // file.
    auto now = open_nofollow(file.path);
    if (!now) return false;
    struct stat was{}, is{};
    return ::fstat(file.file.get(), &was) == 0 && ::fstat(now->get(), &is) == 0 && was.st_dev == is.st_dev &&
           was.st_ino == is.st_ino;
}

}  // namespace

// Compares components, not characters, so "/a/bc" is not under "/a/b". Nothing resolves ".." here,
// which is why both paths must be canonical first.
bool under(std::string_view folder, std::string_view path) {
    const std::filesystem::path f{std::string(folder)};
    const std::filesystem::path p{std::string(path)};
    auto fi = f.begin();
    auto pi = p.begin();
    for (; fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *fi != *pi) return false;
    }
    // A folder is not under itself: something of the path must be left after the folder's
    // components.
    return pi != p.end();
}

Result<Resolution> resolve_kind(std::string_view cwd, std::string_view session, std::string_view path, bool any_kind) {
    const fs::path absolute_path = absolute(fs::path(std::string(cwd)), path);
    // Judged by the written name before the file system is touched. The resolved name is judged
    // again below, since a link called "a.png" may lead to a file of another kind.
    if (!any_kind && !kind_of(absolute_path.string())) return fail(std::string(kNotMedia));
    auto real = canon(absolute_path.string());
    if (!real) return Resolution{Gone{}};
    // The canonical path holds no link; a walk that follows none finds the
    // file it names, or nothing when a link was put on the way since.
    auto file = open_nofollow(*real);
    if (!file) return Resolution{Gone{}};
    // Filled from the open descriptor, so type, size and time describe the file that is held. A
    // folder or a pipe counts as gone.
    struct stat st{};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Resolution{Gone{}};
    if (!any_kind && !kind_of(*real)) return fail(std::string(kOutside));
    // Noted files pass wherever they lie. The set holds canonical paths and compares them exactly,
    // so the lookup needs `*real`, not the name as written.
    bool allowed = noted(session, *real);
    if (!allowed) {
        if (auto data = data_folder()) {
            // Resolved as well, because `*real` has its links followed and would not match a data
            // folder reached through one.
            auto attachments = canon((*data / "attachments").string());
            allowed = attachments && under(*attachments, *real);
        }
    }
    if (!allowed) {
        const std::string_view folder = without_trailing_slashes(cwd);
        // A cwd of "" or "/" lets nothing through, and has_parent() refuses a folder that is a
        // link to the root. Otherwise the whole disk would count as the session's folder.
        if (!folder.empty()) {
            auto real_folder = canon(folder);
            allowed = real_folder && has_parent(*real_folder) && under(*real_folder, *real);
        }
    }
    if (!allowed) return fail(std::string(kOutside));
    // A time before 1970 counts as 0; 2 seconds and 5 nanoseconds give 2000000005.
    const Nanos mtime = st.st_mtim.tv_sec < 0 ? 0
                                              : static_cast<Nanos>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                                    static_cast<Nanos>(st.st_mtim.tv_nsec);
    return Resolution{Resolved{*real, static_cast<std::uint64_t>(st.st_size), mtime, std::move(*file)}};
}

Result<Resolution> resolve_host_kind(const hostfs::At& at, std::string_view cwd, std::string_view session,
                                     std::string_view path, bool any_kind) {
    const std::string file = host_path(cwd, path);
    if (!any_kind && !kind_of(file)) return fail(std::string(kNotMedia));
    const std::string folder(without_trailing_slashes(cwd));
    // One request for the file and its folder; a host that cannot be asked
    // reads as nothing there.
    const std::vector<hostfs::Meta> metas = at.stat_many({fs::path(file), fs::path(folder)});
    // The answers are taken in the order of the request, the file first. The size checks keep a
    // shorter answer from being read past its end.
    const hostfs::Meta file_meta = metas.size() > 0 ? metas[0] : hostfs::Meta{};
    const hostfs::Meta folder_meta = metas.size() > 1 ? metas[1] : hostfs::Meta{};
    if (!file_meta.exists || !file_meta.file || file_meta.real.empty()) return Resolution{Gone{}};
    const bool inside = folder_meta.exists && folder_meta.dir && has_parent(folder_meta.real) &&
                        under(folder_meta.real, file_meta.real);
    if (!any_kind && !kind_of(file_meta.real)) return fail(std::string(kOutside));
    if (!inside && !noted(session, file_meta.real)) return fail(std::string(kOutside));
    // The host gives milliseconds: 1500 becomes 1500000000. The descriptor is empty, so
    // still_there() and reading by descriptor are for files on this computer.
    return Resolution{
        Resolved{file_meta.real, file_meta.size, static_cast<Nanos>(file_meta.mtime_ms) * 1'000'000u, UniqueFd()}};
}

// Made absolute but not resolved, so the person sees the name the transcript gave and not a link's
// target. On a host "~/" stays unexpanded.
std::string display_path(const hostfs::At& at, std::string_view cwd, std::string_view path) {
    if (!at.here()) return host_path(cwd, path);
    return absolute(fs::path(std::string(cwd)), path).string();
}

std::string name_of(std::string_view display) {
    const std::size_t slash = display.rfind('/');
    return std::string(slash == std::string_view::npos ? display : display.substr(slash + 1));
}

// Absent optional values are written as null, so the keys are the same for a missing, a hidden and
// a shown file.
Json to_json(const Info& info) {
    Json out = Json::object();
    out["path"] = info.path;
    out["name"] = info.name;
    out["kind"] = info.kind;
    out["size"] = info.size;
    out["token"] = info.token;
    out["v"] = info.v;
    out["pages"] = info.pages ? Json(*info.pages) : Json(nullptr);
    out["aspect"] = info.aspect ? Json(*info.aspect) : Json(nullptr);
    out["missing"] = info.missing;
    out["too_large"] = info.too_large;
    out["hidden"] = opt(info.hidden);
    out["note"] = opt(info.note);
    return out;
}

Json to_json(const Excerpt& excerpt) {
    Json out = Json::object();
    out["path"] = excerpt.path;
    out["name"] = excerpt.name;
    out["kind"] = excerpt.kind;
    out["size"] = excerpt.size;
    out["text"] = opt(excerpt.text);
    out["truncated"] = excerpt.truncated;
    out["binary"] = excerpt.binary;
    out["missing"] = excerpt.missing;
    out["too_large"] = excerpt.too_large;
    out["hidden"] = opt(excerpt.hidden);
    return out;
}

// The early returns with an Info are answers, not errors: a missing, too large, hidden or
// uncounted file comes back with its token still empty. The token is issued last, once the checks
// have passed.
Result<Info> info_at(const hostfs::At& at, std::string_view cwd, std::string_view session, std::string_view path) {
    Info info;
    info.path = display_path(at, cwd, path);
    info.name = name_of(info.path);
    auto kind = kind_of(info.path);
    if (!kind) return fail(std::string(kNotMedia));
    info.kind = std::string(*kind);
    TRY(auto resolution, at.here() ? resolve_kind(cwd, session, path, false)
                                   : resolve_host_kind(at, cwd, session, path, false));
    if (std::holds_alternative<Gone>(resolution)) {
        info.missing = true;
        info.path = utf8::shortened(info.path);
        info.name = utf8::shortened(info.name);
        return info;
    }
    const Resolved& file = std::get<Resolved>(resolution);
    info.size = file.size;
    info.v = version(file.size, file.mtime);
    // The limit goes by kind and is used twice: against the size found now, and as the bound given
    // to local_copy().
    const std::uint64_t limit = info.kind == "pdf" ? kPdfMax : kImageMax;
    if (file.size > limit) {
        info.too_large = true;
        return info;
    }
    if (auto verdict = withheld_at(at, cwd, file.path, file.size, file.mtime)) {
        info.hidden = std::move(verdict);
        return info;
    }
    std::string local = file.path;
    if (!at.here()) {
        auto copy = at.local_copy(fs::path(file.path), limit);
        if (!copy) return fail(copy.error().message);
        // Stored canonical: the scheme's walk then meets no link unless one
        // was swapped in since.
        local = canon(copy->string()).value_or(copy->string());
    }
    if (info.kind == "pdf") {
        auto count = pdf_count(fs::path(local), file.size, file.mtime);
        if (!count) {
            info.note = count.error();
            return info;
        }
        info.pages = count->first;
        info.aspect = count->second;
    }
    std::optional<HostFacts> origin;
    // `local` names the copy, so the token also gets the host's alias and the original's path,
    // size and time. The alias is dereferenced, so a place that is not here must have one.
    if (!at.here()) origin = HostFacts{*at.alias(), file.path, file.size, file.mtime};
    info.token = issue_at(local, std::string(cwd), info.kind, mime_of(file.path), origin);
    return info;
}

Result<Excerpt> excerpt_at(const hostfs::At& at, std::string_view cwd, std::string_view session,
                           std::string_view path) {
    Excerpt excerpt;
    excerpt.path = display_path(at, cwd, path);
    excerpt.name = name_of(excerpt.path);
    excerpt.kind = std::string(file_kind(excerpt.path));
    TRY(auto resolution, at.here() ? resolve_kind(cwd, session, path, true)
                                   : resolve_host_kind(at, cwd, session, path, true));
    if (std::holds_alternative<Gone>(resolution)) {
        // No file has this name: the name is only given back.
        excerpt.missing = true;
        excerpt.path = utf8::shortened(excerpt.path);
        excerpt.name = utf8::shortened(excerpt.name);
        return excerpt;
    }
    const Resolved& file = std::get<Resolved>(resolution);
    // Judged again by the resolved name: a link "notes" is "file" at first but "text" if it leads
    // to "notes.md".
    excerpt.kind = std::string(file_kind(file.path));
    excerpt.size = file.size;
    if (auto verdict = withheld_at(at, cwd, file.path, file.size, file.mtime)) {
        excerpt.hidden = std::move(verdict);
        return excerpt;
    }
    if (excerpt.kind != "text") return excerpt;
    if (at.here()) {
        // The file that was resolved, not whatever has its name by now.
        if (auto head = read_head(file.file.get(), file.size, excerpt); !head) return fail(head.error());
        return excerpt;
    }
    // A host's file has to be copied before its head can be read, hence this limit. Here at most
    // kHeadMax bytes are read, whatever the size.
    if (file.size > kHostTextMax) {
        excerpt.too_large = true;
        return excerpt;
    }
    auto copy = at.local_copy(fs::path(file.path), kHostTextMax);
    if (!copy) return fail(copy.error().message);
    if (auto head = read_head(*copy, file.size, excerpt); !head) return fail(head.error());
    return excerpt;
}

Status open_at(const hostfs::At& at, std::string_view cwd, std::string_view session, std::string_view path,
               bool reveal, platform::Desktop& desktop) {
    TRY(auto resolution, at.here() ? resolve_kind(cwd, session, path, true)
                                   : resolve_host_kind(at, cwd, session, path, true));
    if (std::holds_alternative<Gone>(resolution)) return fail(std::string(kGone));
    const Resolved& file = std::get<Resolved>(resolution);
    if (auto verdict = withheld_at(at, cwd, file.path, file.size, file.mtime)) return fail(std::move(*verdict));
    if (at.here()) {
        // The opener takes a name: it must still name the file that was
        // checked, through the same walk, or a link or pipe put there during
        // the withheld check would be what opens.
        if (!still_there(file)) return fail(std::string(kGone));
        // Here the viewer is the default program: mode 1; a text file goes
        // to the text editor, never run.
        std::uint32_t mode = 3;
        // `reveal` wins over the kind: "a.png" gives mode 2 with it and 1 without. Files that are
        // not an image, SVG or PDF keep mode 3.
        if (reveal) mode = 2;
        else if (kind_of(file.path)) mode = 1;
        return open_path(fs::path(file.path), mode, desktop);
    }
    // kPdfMax bounds the copy whatever the file's kind, as this function has not compared the size
    // before.
    auto copy = at.local_copy(fs::path(file.path), kPdfMax);
    if (!copy) return fail(copy.error().message);
    return open_host_copy(*copy, reveal, desktop);
}

}  // namespace corvex::media
