/*
 * Splits a URI with GLib into origin and path, then judges navigations by comparing those parts.
 * The start rule works on the raw text instead, because it asks about the same document, not the
 * same origin.
 */
#include "shell/frame_guard.hpp"

#include <glib.h>

namespace corvex::frame_guard {

namespace {

struct Parsed {
    Origin origin;
    std::string path;
};

std::optional<Parsed> parse(std::string_view uri) {
    std::string text(uri);
    // The C string ends at the first NUL, so GLib would judge only the text before it.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return std::nullopt;
    Parsed out;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const char* path = g_uri_get_path(parsed);
    if (scheme) {
        gchar* lower = g_ascii_strdown(scheme, -1);
        out.origin.scheme = lower;
        g_free(lower);
    }
    out.origin.host = host ? host : "";
    out.origin.port = g_uri_get_port(parsed);
    out.path = path ? path : "";
    g_uri_unref(parsed);
    return out;
}

bool same_origin(const Origin& a, const Origin& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view uri) {
    auto parsed = parse(uri);
    if (!parsed) return std::nullopt;
    return parsed->origin;
}

bool navigation_allowed(std::string_view uri, const Origin& app, const std::optional<Origin>& extra) {
    auto parsed = parse(uri);
    if (!parsed) return false;
    if (parsed->origin.scheme == "about") return parsed->path == "blank" || parsed->path == "srcdoc";
    if (same_origin(parsed->origin, Origin{app.scheme, app.host, -1})) return true;
    return extra && same_origin(parsed->origin, *extra);
}

bool start_allowed(Started started, std::string_view uri, std::string_view current) {
    if (started != Started::link_clicked && started != Started::form_submitted &&
        started != Started::form_resubmitted)
        return true;
    auto hash = uri.find('#');
    if (hash == std::string_view::npos || current.empty()) return false;
    // With current p?x#a, the link p?x#b passes and p?y#b does not. A current without a fragment
    // is compared whole, as substr takes npos to mean the rest.
    return uri.substr(0, hash) == current.substr(0, current.find('#'));
}

}  // namespace corvex::frame_guard
