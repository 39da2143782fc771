#include "orchestrator/queen_vault.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "base/utf8.hpp"

namespace corvex::queen_vault {
namespace {

// An unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> count_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> count_before(std::string_view piece, std::string_view word) {
    if (!piece.ends_with(word)) return std::nullopt;
    return count_of(utf8::trim(piece.substr(0, piece.size() - word.size())));
}

template <class F>
void each_comma_piece(std::string_view text, F&& f) {
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find(',', from);
        if (end == std::string_view::npos) end = text.size();
        f(utf8::trim(text.substr(from, end - from)));
        from = end + 1;
    }
}

}  // namespace

Json capture(std::string_view line) {
    if (auto colon = line.find(": "); colon != std::string_view::npos &&
                                      line.substr(0, colon).find(' ') == std::string_view::npos) {
        line.remove_prefix(colon + 2);
    }
    std::string_view head = line;
    std::string_view rejected_text;
    if (auto cut = line.find(", rejected: "); cut != std::string_view::npos) {
        head = line.substr(0, cut);
        rejected_text = line.substr(cut + 12);
    }
    std::optional<std::uint64_t> considered;
    std::optional<std::uint64_t> captured;
    each_comma_piece(head, [&](std::string_view piece) {
        if (piece.ends_with(" considered")) considered = count_before(piece, " considered");
        else if (piece.ends_with(" captured")) captured = count_before(piece, " captured");
    });
    if (!considered || !captured) return nullptr;
    Json rejected = Json::object();
    if (!rejected_text.empty()) {
        each_comma_piece(rejected_text, [&](std::string_view entry) {
            const auto space = entry.rfind(' ');
            if (space == std::string_view::npos) return;
            auto n = count_of(entry.substr(space + 1));
            std::string_view reason = utf8::trim(entry.substr(0, space));
            if (!n) return;
            rejected[std::string(reason)] = *n;
        });
    }
    Json out = Json::object();
    out["considered"] = *considered;
    out["captured"] = *captured;
    out["rejected"] = std::move(rejected);
    return out;
}

}  // namespace corvex::queen_vault
