#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <zlib.h>

namespace corvex::shell {

std::optional<Asset> find_asset(std::string_view request_path) {
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    if (request_path.starts_with('/')) request_path.remove_prefix(1);
    if (request_path.empty()) request_path = "index.html";
    if (request_path.find('\\') != std::string_view::npos || request_path.find('%') != std::string_view::npos)
        return std::nullopt;
    for (const auto& asset : embedded_assets()) {
        if (asset.path == request_path) return asset;
    }
    return std::nullopt;
}

std::string inflate(const Asset& asset) {
    std::string out(asset.size, '\0');
    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(asset.compressed.data()));
    z.avail_in = static_cast<uInt>(asset.compressed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = ::inflate(&z, Z_FINISH);
    bool whole = rc == Z_STREAM_END && z.total_out == asset.size;
    inflateEnd(&z);
    return whole ? out : std::string();
}

std::string_view page_policy() {
    // Style sheets come from the app's own files; the one inline styling left
    // is the <style> elements the terminal makes for its theme and sizes
    // (it has no way to take a nonce). Style attributes are refused outright:
    // the page styles elements through the CSSOM, which no policy governs.
    return "default-src 'none'; script-src 'self' corvex:; style-src 'self'; style-src-elem 'self' 'unsafe-inline'; "
           "style-src-attr 'none'; font-src 'self'; "
           "img-src 'self' data: blob: cloudmedia:; media-src 'self' cloudmedia:; connect-src 'self' cloudmedia:; "
           "frame-src 'self' corvex: cloudmedia: blob: data: about:; worker-src 'self' blob:; object-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    }};
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : types) {
        if (ext == suffix) return type;
    }
    return "application/octet-stream";
}

}  // namespace corvex::shell
