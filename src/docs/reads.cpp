/*
 * Gives doc lists, doc pages and previews of project files, for a folder on this computer or on a
 * host. `pages_at` and `show_at` share one path: check the folder, build a cache key, answer from
 * the cache unless a fresh read is asked for, else run a loader and keep its answer when it is ok.
 * The loaders ask the cloud first and fold in the local answer when `unshared` says so. `file_at`
 * stays outside the cache and checks a path twice, as written and as resolved, before it reads the
 * content.
 */
#include "docs/reads.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_routes.hpp"
#include "docs/answers.hpp"
#include "docs/fields.hpp"
#include "media/withheld.hpp"
#include "platform/nofollow.hpp"

namespace corvex::docs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists and pages are kept 30 s; at most 256, swept at each store.
constexpr std::chrono::seconds kKeptFor = 30s;

// Built on the first call, which C++ guards against two threads entering at once. The cache is
// handed `docs::forget`, which calls this function again, so that callback must not run while the
// static is still being built.
account_scope::Cache<Json>& doc_cache() {
    static account_scope::Cache<Json> c({account_scope::Slot::Docs, &docs::forget}, 256, kKeptFor);
    return c;
}

// Guards `g_before_read`, which a test may set while another thread reads a file.
std::mutex g_hook_mutex;
std::function<void()> g_before_read;

// The parts are joined by a NUL byte, which no path can hold, so two different part lists cannot
// run together into one key. A list here has two parts ("list", folder) and one on a host has
// three, with the alias between, so equal folder paths at two places get separate entries.
std::string joined_key(std::initializer_list<std::string_view> parts) {
    std::string key;
    bool first = true;
    for (std::string_view p : parts) {
        if (!first) key += '\0';
        key.append(p);
        first = false;
    }
    return key;
}

// A shell line a person could paste, for the call record only: the run
// itself takes the words as they are.
std::string pasteable(const std::vector<std::string>& args) {
    std::string line = "cor-vex";
    for (const auto& a : args) {
        line += ' ';
        line += docs::quoted(a);
    }
    return line;
}

// An error here means the run gave no result at all. A run that ended badly still goes to
// `reader`, with its success flag, its output and its trimmed error text, and the reader makes the
// answer from them.
Json run_here(const std::vector<std::string>& args, const std::string& root, const Reader& reader) {
    auto ran = instance::run_argv_labelled(args, root, pasteable(args));
    if (!ran) return empty(ran.error(), false);
    return reader(ran->success, ran->out, utf8::trim(ran->err));
}

Json run_host(const hostfs::At& at, const std::string& folder, const std::vector<std::string>& args,
              const Reader& reader) {
    auto ran = at.corvex_text(folder, args);
    if (!ran) return empty(ran.error().message, false);
    // The same bound as the runner here: never half a document.
    if (ran->text.size() > instance::kOutputMax) return empty(instance::kTooMuch, false);
    return reader(ran->ok, ran->text, utf8::trim(ran->err));
}

// The command line is the fallback for two cases: no reply, or a reply with an empty body. A
// refusal that has a body goes to the reader with ok false and is final; the command line is not
// tried after it.
Json from_service(std::string_view kind, const std::optional<std::string>& id, const std::string& root,
                  const Reader& reader, const std::vector<std::string>& cloud_args) {
    auto read = instance::read_route_within(kind, id, {{"project_root", root}}, instance::kReadLimit);
    if (auto reply = std::move(read).reply(); reply && !reply->body.empty()) return reader(reply->ok, reply->body, "");
    return run_here(cloud_args, root, reader);
}

// The answer is returned whatever it is, but stored under three conditions: the read is `fresh`,
// the value is an object, and its `ok` is true. A failed read therefore leaves no entry, and the
// next call tries again instead of repeating the failure for 30 s. The entry goes in under the
// epoch the read reported.
Json read_and_keep(const std::string& key, const std::function<Json()>& loader) {
    Json fallback = Json::object();
    fallback["pages"] = Json::array();
    auto read = account_scope::read<Json>(loader, account_scope::changed(fallback));
    if (read.fresh && read.value.is_object() && read.value.value("ok", false) == true) {
        doc_cache().keep(read.epoch, key, read.value);
    }
    return std::move(read.value);
}

// The place's folder check: an answer when it fails.
std::optional<Json> folder_refused(const hostfs::At& at, const std::string& folder) {
    if (at.here()) {
        // With an error code given, `is_directory` does not throw, so a folder that cannot be
        // looked at is answered as not found.
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec)) return empty("folder not found", false);
        return std::nullopt;
    }
    if (auto checked = at.folder(folder); !checked) return empty(checked.error().message, false);
    return std::nullopt;
}

// The path below the project: trimmed, leading "./" dropped; none when it
// is empty, absolute or has a ".." piece.
std::optional<std::string> relative_of(const std::string& path) {
    // " ././docs/a.md " becomes "docs/a.md". The test is on the text alone, so "docs/../a.md" is
    // refused even though it would stay inside the project.
    std::string_view rel = utf8::trim(path);
    while (rel.starts_with("./")) rel.remove_prefix(2);
    if (rel.empty() || rel.starts_with("/")) return std::nullopt;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', from);
        // Whole pieces are compared, so a name such as "a..b" passes; the last piece runs to the
        // end of the text.
        if (rel.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from) == "..") {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return std::string(rel);
}

// The pieces of `target` below `root` (both POSIX paths), or none when it
// does not lie under it.
std::optional<std::vector<std::string>> pieces_below(std::string_view root, std::string_view target) {
    // Empty pieces are dropped, so doubled and trailing slashes make no difference: "/srv//app/"
    // gives "srv" and "app".
    auto split = [](std::string_view p) {
        std::vector<std::string> out;
        std::size_t from = 0;
        while (from <= p.size()) {
            std::size_t slash = p.find('/', from);
            if (slash == std::string_view::npos) slash = p.size();
            if (slash > from) out.emplace_back(p.substr(from, slash - from));
            from = slash + 1;
        }
        return out;
    };
    const auto r = split(root);
    auto t = split(target);
    // The length test must come first, because `std::equal` reads as many pieces from `t` as `r`
    // has. Comparing pieces and not characters keeps "/srv/app2" from counting as below
    // "/srv/app". For root "/srv/app", the target "/srv/app/docs/a.md" leaves "docs" and "a.md";
    // the root itself leaves an empty list, which the callers show as a folder.
    if (t.size() < r.size() || !std::equal(r.begin(), r.end(), t.begin())) return std::nullopt;
    t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(r.size()));
    return t;
}

// "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". A leading dot (".profile") or a trailing one
// ("a.") gives no extension.
std::string extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
    const std::string_view ext = name.substr(dot + 1);
    if (!utf8::valid(ext)) return {};
    return text::lower_ascii(ext);
}

// Expects lower case, as `extension_of` returns it. An empty result means "no image", and
// `read_here` picks its size limit by that.
std::string_view image_mime_of(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    return {};
}

// The extension alone decides on an image; its bytes are not looked at, and an SVG goes out as
// base64 like the rest. For other files valid UTF-8 means text, with the extension in the first
// field where an image has its MIME type. Binary content is left out and its size is still told.
session_data::FileView view_of(const std::string& name, std::string bytes) {
    const std::string ext = extension_of(name);
    const std::uint64_t size = bytes.size();
    if (auto mime = image_mime_of(ext); !mime.empty()) {
        return {std::string(mime), base64::encode(bytes), "image", size};
    }
    if (utf8::valid(bytes)) return {ext, std::move(bytes), "text", size};
    return {ext, "", "binary", size};
}

Result<session_data::FileView> read_here(const std::string& folder, const std::string& path) {
    std::error_code ec;
    // The root is resolved too, because the target is: were the project opened through a link, its
    // unresolved path would not be a prefix of the resolved target.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return fail("folder not found");
    auto rel = relative_of(path);
    if (!rel) return fail(std::string(kOutside));
    // The name is tested as asked, before the file is looked up, and again after resolving below.
    // The second test catches a link with a harmless name that points at a withheld file.
    if (media::secret_name(*rel)) return fail(std::string(media::kSecret));
    // `canonical` needs the file to exist, so a failure here is shown as "missing".
    const fs::path target = fs::canonical(root / *rel, ec);
    if (ec) return session_data::FileView{"", "", "missing", 0};
    auto pieces = pieces_below(root.string(), target.string());
    if (!pieces) return fail(std::string(kOutside));
    // No pieces means the path resolved to the root itself, as "." does. It has to be answered
    // here, since `back()` and `pop_back()` below need at least one piece.
    if (pieces->empty() || fs::is_directory(target, ec)) return session_data::FileView{"", "", "dir", 0};
    if (media::secret_name(target.string())) return fail(std::string(media::kSecret));

    const std::string name = pieces->back();
    pieces->pop_back();
    const std::string_view mime = image_mime_of(extension_of(name));
    const std::uint64_t limit = mime.empty() ? session_data::kTextLimit : session_data::kImageLimit;
    {
        std::function<void()> hook;
        {
            // The hook is copied under the lock and called after its release, so a hook that sets
            // or clears itself does not deadlock.
            std::lock_guard lock(g_hook_mutex);
            hook = g_before_read;
        }
        if (hook) hook();
    }
    // The resolved path is read again beneath the real root without following
    // any link, so a link swapped in since the check cannot lead out.
    auto bytes = nofollow::read_beneath(root, *pieces, name, limit);
    if (!bytes) {
        using Kind = nofollow::ReadRefused::Kind;
        // Missing and oversized files are views, not errors, and the oversized one carries its
        // real size. `Io` is the one kind that leaves the switch and becomes a system error naming
        // the path.
        switch (bytes.error().kind) {
        case Kind::Missing:
            return session_data::FileView{"", "", "missing", 0};
        case Kind::Component:
            return fail(std::string(kOutside));
        case Kind::NotFile:
            return fail(std::string(kNotAFile));
        case Kind::TooLarge:
            return session_data::FileView{std::string(mime), "", "too_large", bytes.error().size};
        case Kind::Io:
            break;
        }
        return fail(Error::sys("The file could not be read.", bytes.error().os_error, target.string()));
    }
    return view_of(name, std::move(*bytes));
}

// Follows the same order of checks as `read_here`, with `stat` giving the resolved paths. The
// pieces serve as a test alone here; the whole real path is what gets read.
Result<session_data::FileView> read_on_host(const hostfs::At& at, const std::string& folder, const std::string& path) {
    const hostfs::Meta root = at.stat(folder);
    if (!root.exists || root.real.empty()) return fail("folder not found");
    auto rel = relative_of(path);
    if (!rel) return fail(std::string(kOutside));
    if (media::secret_name(*rel)) return fail(std::string(media::kSecret));
    std::string joined = root.real;
    // A root of "/" already ends with the slash, and a second one is not added.
    if (!joined.ends_with('/')) joined += '/';
    joined += *rel;
    const hostfs::Meta target = at.stat(joined);
    if (!target.exists || target.real.empty()) return session_data::FileView{"", "", "missing", 0};
    auto pieces = pieces_below(root.real, target.real);
    if (!pieces) return fail(std::string(kOutside));
    if (pieces->empty() || target.dir) return session_data::FileView{"", "", "dir", 0};
    if (media::secret_name(target.real)) return fail(std::string(media::kSecret));
    // What is neither a folder nor a regular file, such as a socket or device, stops here before a
    // read is tried.
    if (!target.file) return fail(std::string(kNotAFile));
    // The host service reaches the real path by its confined walk, which
    // refuses a link at any step.
    return session_data::view_file_at(at, target.real);
}

}  // namespace

std::optional<std::string> page_id(std::string_view id) {
    const std::string_view t = utf8::trim(id);
    // The length is counted in bytes after trimming. Because the trimmed id is returned, and
    // `read_page` uses it for key and command alike, " intro " and "intro" share one cache entry.
    if (t.empty() || t.size() > kMaxIdBytes || t.starts_with('-') || !utf8::valid(t)) return std::nullopt;
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto c = utf8::next(t, pos);
        if (!c || utf8::is_control(*c)) return std::nullopt;
    }
    return std::string(t);
}

std::optional<Json> cached(const std::string& key) { return doc_cache().fresh(key, kKeptFor); }

void forget(std::uint64_t epoch) { doc_cache().forget(epoch); }

Json local_or(Json cloud, const std::string& root, const std::vector<std::string>& args, const Reader& reader) {
    return merge_local(std::move(cloud), run_here(args, root, reader));
}

// The local command runs as a second step when the first answer is `unshared`; other answers,
// failures among them, go back as they came.
Json load_list(const std::string& root) {
    Json answer = from_service("docs.list", std::nullopt, root, parse_list, {"cloud", "docs", "list", "--json"});
    if (unshared(answer)) return local_or(std::move(answer), root, {"docs", "list", "--json"}, parse_list);
    return answer;
}

Json load_page(const std::string& root, const std::string& id) {
    Json answer = from_service("docs.page", id, root, parse_show, {"cloud", "docs", "show", id, "--json"});
    if (unshared(answer)) return local_or(std::move(answer), root, {"docs", "show", id, "--json"}, parse_show);
    return answer;
}

Json load_list_on_host(const hostfs::At& at, const std::string& folder) {
    // The flag picks the command: true asks the cloud, false the project's local docs.
    Json answer = run_host(at, folder, hostfs::cv::docs_list(true), parse_list);
    if (!unshared(answer)) return answer;
    return merge_local(std::move(answer), run_host(at, folder, hostfs::cv::docs_list(false), parse_list));
}

Json load_page_on_host(const hostfs::At& at, const std::string& folder, const std::string& id) {
    Json answer = run_host(at, folder, hostfs::cv::docs_show(true, id), parse_show);
    if (!unshared(answer)) return answer;
    return merge_local(std::move(answer), run_host(at, folder, hostfs::cv::docs_show(false, id), parse_show));
}

Json pages_at(const hostfs::At& at, const std::string& folder, bool fresh) {
    // The folder is checked before the cache, so a folder that has since been removed is refused
    // even while a stored list for it would still serve.
    if (auto refused = folder_refused(at, folder)) return std::move(*refused);
    const std::string key = at.here() ? joined_key({"list", folder}) : joined_key({"list", *at.alias(), folder});
    // `fresh` skips the lookup but not the store, so a forced read also renews the entry for later
    // callers.
    if (!fresh) {
        if (auto hit = cached(key)) return std::move(*hit);
    }
    if (at.here()) return read_and_keep(key, [&] { return load_list(folder); });
    return read_and_keep(key, [&] { return load_list_on_host(at, folder); });
}

namespace {

Json read_page(const hostfs::At& at, const std::string& folder, const std::string& id, bool fresh) {
    if (auto refused = folder_refused(at, folder)) return std::move(*refused);
    const auto checked = page_id(id);
    // The id is refused before it can become part of a key or a command's argument.
    if (!checked) return empty(kNotAPageId, false);
    const std::string key =
        at.here() ? joined_key({"show", folder, *checked}) : joined_key({"show", *at.alias(), folder, *checked});
    if (!fresh) {
        if (auto hit = cached(key)) return std::move(*hit);
    }
    if (at.here()) return read_and_keep(key, [&] { return load_page(folder, *checked); });
    return read_and_keep(key, [&] { return load_page_on_host(at, folder, *checked); });
}

}  // namespace

Json show_at(const hostfs::At& at, const std::string& folder, const std::string& id, bool fresh) {
    Json out = read_page(at, folder, id, fresh);
    // A page's answer holds no list: the refusals it shares with the list's
    // (and a list a companion sent along) leave theirs out.
    if (out.is_object()) out.erase("pages");
    return out;
}

Result<session_data::FileView> file_at(const hostfs::At& at, const std::string& folder, const std::string& path) {
    return at.here() ? read_here(folder, path) : read_on_host(at, folder, path);
}

namespace testing {
void clear_cache() { doc_cache().clear(); }
std::size_t cache_size() { return doc_cache().size(); }
void set_before_read(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_read = std::move(hook);
}
}  // namespace testing

}  // namespace corvex::docs
