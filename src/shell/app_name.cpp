/*
 * Two pure text checks against the display and package name constants: one rewrites a default menu
 * label, the other recognises a binary's file name.
 */
#include "shell/app_name.hpp"

#include <array>

namespace corvex::app_name {

std::optional<std::string> relabelled(std::string_view text) {
    std::string plain;
    for (char c : text) {
        if (c != '&') plain.push_back(c);
    }
    std::string_view view(plain);
    // Must be strictly longer, so the bare name gives none. "&Quit corvex-workspace" leaves the
    // head "Quit ", which ends as "Quit Corvex Code".
    if (view.size() <= PACKAGE_NAME.size() || !view.ends_with(PACKAGE_NAME)) return std::nullopt;
    auto head = view.substr(0, view.size() - PACKAGE_NAME.size());
    if (!head.ends_with(' ')) return std::nullopt;
    head.remove_suffix(1);
    static constexpr std::array<std::string_view, 3> words{"Hide", "Quit", "About"};
    for (auto word : words) {
        if (head == word) return std::string(word) + " " + std::string(DISPLAY_NAME);
    }
    return std::nullopt;
}

bool is_app_binary(std::string_view file_name) {
    if (file_name.ends_with(".exe") || file_name.ends_with(".EXE")) file_name.remove_suffix(4);
    return file_name == DISPLAY_NAME || file_name == PACKAGE_NAME;
}

}  // namespace corvex::app_name
