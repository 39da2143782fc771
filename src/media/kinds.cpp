#include "media/kinds.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "base/poison_lock.hpp"
#include "base/text.hpp"

namespace corvex::media {
namespace {

std::string extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return text::lower_ascii(name.substr(dot + 1));
}

constexpr std::size_t kNotedMax = 4096;

using NotedMap = std::map<std::string, std::set<std::string>, std::less<>>;
Poisonable<NotedMap>& noted_files() {
    static Poisonable<NotedMap> map;
    return map;
}

}  // namespace

std::optional<std::string_view> kind_of(std::string_view name) {
    const std::string ext = extension(name);
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "heic" ||
        ext == "heif")
        return "image";
    if (ext == "svg") return "svg";
    if (ext == "pdf") return "pdf";
    return std::nullopt;
}

std::string_view mime_of(std::string_view name) {
    const std::string ext = extension(name);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "heic") return "image/heic";
    if (ext == "heif") return "image/heif";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "pdf") return "application/pdf";
    return "application/octet-stream";
}

std::optional<std::string> canon(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

void note(std::string_view session, std::string_view path) {
    if (session.empty()) return;
    auto real = canon(path);
    if (!real) return;
    auto map = noted_files().lock();
    if (!map) return;
    auto it = (*map)->find(session);
    if (it == (*map)->end()) it = (*map)->emplace(std::string(session), std::set<std::string>{}).first;
    if (it->second.size() >= kNotedMax) it->second.clear();
    it->second.insert(std::move(*real));
}

bool noted(std::string_view session, std::string_view path) {
    if (session.empty()) return false;
    auto map = noted_files().lock();
    if (!map) return false;
    auto it = (*map)->find(session);
    return it != (*map)->end() && it->second.contains(std::string(path));
}

}  // namespace corvex::media
