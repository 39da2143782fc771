/*
 * Hands files, folders and links to the person's desktop by three routes: `xdg-open` started
 * detached, a D-Bus call to the file manager, and GIO's launch of the default program for
 * text/plain. `open` first asks `is_revealed_instead` and turns to `reveal` for what that flags;
 * `reveal` tries the bus, then opens the parent folder. `open_as_text` goes back through `open`
 * when no editor is set, so the same test applies there. `SystemDesktop` only forwards to these
 * functions and holds no state.
 */
#include "platform/desktop.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <gio/gio.h>

#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace corvex::platform {

namespace fs = std::filesystem;

namespace {

// Extensions of programs, scripts, installers and shortcuts, compared
// lower-cased without the dot.
constexpr std::array<std::string_view, 20> REVEALED_EXTENSIONS{
    "js",  "sh",  "exe", "com", "bat", "cmd", "ps1", "vbs", "vbe", "jse",
    "wsf", "wsh", "hta", "msi", "msp", "scr", "lnk", "jar", "run", "desktop",
};
constexpr std::string_view APPIMAGE = "appimage";

// The cast to unsigned char is needed because `std::tolower` is undefined for negative values
// other than EOF, and a byte of a UTF-8 name can be negative as a plain char.
std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Only the last extension counts: "setup.tar.SH" gives ".SH", then "sh", which is listed. No
// extension, or a bare final dot, is shorter than two characters and gives false.
bool has_revealed_extension(const fs::path& path) {
    auto ext = path.extension().string();
    if (ext.size() < 2) return false;
    ext = lower_ascii(ext.substr(1));
    if (ext == APPIMAGE) return true;
    for (auto e : REVEALED_EXTENSIONS) {
        if (ext == e) return true;
    }
    return false;
}

// Absolute, so that a name beginning with "-" is never read as an option.
fs::path absolute_of(const fs::path& path) {
    std::error_code ec;
    auto abs = fs::absolute(path, ec);
    return ec ? path : abs;
}

// Compares the message text, so it holds only while a failed start carries the wording of
// `os_error_text` unchanged.
bool is_missing_program(const Error& e) { return e.message == os_error_text(ENOENT); }

// Starts `program` with `args`, detached; the error names what could not be opened.
Status start_detached(const std::string& program, std::vector<std::string> args, std::string_view what) {
    auto started = spawn(process::Command(program, std::move(args)));
    if (!started) {
        if (is_missing_program(started.error()))
            return fail(fmt::format("{} could not be opened: {} is not installed on this computer.", what, program),
                        started.error().message);
        return fail(fmt::format("{} could not be opened ({}).", what, started.error().message),
                    started.error().detail);
    }
    return {};
}

struct GObjectUnref {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { if (e) g_error_free(e); }
};

// Asks the file manager over the session bus to show `path` selected. Only
// when a session bus address is set, so that no bus is ever started for it.
bool show_items_over_dbus(const fs::path& path) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;
    GError* raw_error = nullptr;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    // Owns the error from here on, so the early returns below free it.
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!bus) return false;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    raw_error = nullptr;
    // `g_variant_new` uses up the builder and the call takes over its floating result, so only the
    // reply is released here. The calling thread waits, for at most 2000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw_error);
    error.reset(raw_error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace

bool is_revealed_instead(const fs::path& path) {
    struct stat st {};
    // `stat` follows links, so a link is judged by its target's mode but by the extension of its
    // own name.
    if (::stat(path.c_str(), &st) != 0) return true;
    // Must come before the permission test: a folder's execute bits mean search, and a 0755 folder
    // would otherwise be revealed.
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) return true;
    // One execute bit for anybody is enough: 0744 is revealed, while 0644 goes on to the extension
    // test.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    return has_revealed_extension(path);
}

Status open(const fs::path& path) {
    if (is_revealed_instead(path)) return reveal(path);
    return start_detached("xdg-open", {absolute_of(path).string()}, "The file");
}

Status open_as_text(const fs::path& path) {
    GPtr<GAppInfo> editor(g_app_info_get_default_for_type("text/plain", FALSE));
    if (!editor) return open(path);
    GPtr<GFile> file(g_file_new_for_path(absolute_of(path).c_str()));
    GList files{};
    // A one-element list on the stack; `file` keeps ownership, so the list is not freed.
    files.data = file.get();
    GError* raw_error = nullptr;
    gboolean launched = g_app_info_launch(editor.get(), &files, nullptr, &raw_error);
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!launched) {
        return fail(fmt::format("The text editor could not be opened ({}).",
                                error ? error->message : "no reason given"));
    }
    return {};
}

Status reveal(const fs::path& path) {
    auto abs = absolute_of(path);
    if (show_items_over_dbus(abs)) return {};
    // A bare relative name, kept when `absolute_of` fails, has no parent and is passed on itself.
    auto folder = abs.has_parent_path() ? abs.parent_path() : abs;
    return start_detached("xdg-open", {folder.string()}, "The file manager");
}

Status open_url(std::string_view url) {
    // A leading "-" would reach xdg-open as an option rather than a link.
    if (url.find('\0') != std::string_view::npos || url.starts_with('-')) return fail("The link cannot be opened.");
    return start_detached("xdg-open", {std::string(url)}, "The browser");
}

namespace {

class SystemDesktop final : public Desktop {
public:
    // The `platform::` prefix is needed in these overrides: without it the name would find the
    // member itself and recurse.
    Status open_url(std::string_view url) override { return platform::open_url(url); }
    Status open(const fs::path& path) override { return platform::open(path); }
    Status open_as_text(const fs::path& path) override { return platform::open_as_text(path); }
    Status reveal(const fs::path& path) override { return platform::reveal(path); }
};

}  // namespace

Desktop& system_desktop() {
    static SystemDesktop desktop;
    return desktop;
}

}  // namespace corvex::platform
