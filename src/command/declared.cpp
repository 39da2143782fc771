#include "command/declared.hpp"

#include <array>
#include <atomic>
#include <unordered_map>

#include <fmt/format.h>

#include "command/dispatch.hpp"

namespace corvex::command {
namespace {

constexpr ArgDecl kDeclared[] = {
#include "command_decls.inc"
};

// Each declared command's arguments, for those that read any.
const std::unordered_map<std::string_view, std::span<const ArgDecl>>& by_command() {
    static const auto index = [] {
        std::unordered_map<std::string_view, std::span<const ArgDecl>> out;
        for (std::size_t i = 0; i < std::size(kDeclared);) {
            std::size_t end = i;
            while (end < std::size(kDeclared) && kDeclared[end].command == kDeclared[i].command) ++end;
            out.emplace(kDeclared[i].command, std::span(kDeclared).subspan(i, end - i));
            i = end;
        }
        return out;
    }();
    return index;
}

std::atomic<int> g_unchecked{0};

std::string_view read_name(ArgRead read) { return read == ArgRead::OptArg ? "optional" : "required"; }

}  // namespace

std::span<const ArgDecl> declared_args() { return kDeclared; }

std::optional<std::span<const ArgDecl>> declared_args(std::string_view command) {
    // Every row of the table is made from a declaration, those that read nothing too.
    if (!find_command(command)) return std::nullopt;
    const auto& index = by_command();
    if (auto it = index.find(command); it != index.end()) return it->second;
    return std::span<const ArgDecl>();
}

std::optional<std::string> against_declaration(std::string_view command, std::string_view key, std::string_view type,
                                               ArgRead read) {
    if (g_unchecked.load(std::memory_order_relaxed) > 0) return std::nullopt;
    auto args = declared_args(command);
    if (!args) return std::nullopt;
    for (const auto& d : *args) {
        if (d.key != key) continue;
        // Both required reads fit a required declaration: a test may read a
        // strict argument plainly to show what the strict read refuses.
        const bool required = read != ArgRead::OptArg, declared_required = d.read != ArgRead::OptArg;
        if (required != declared_required) {
            return fmt::format("command {} reads `{}` as {}, but its declaration says {}", command, key,
                               read_name(read), read_name(d.read));
        }
        // A record's reader is the module's own: its name is not checked.
        if (!type.empty() && type != d.type) {
            return fmt::format("command {} reads `{}` as {}, but its declaration says {}", command, key, type, d.type);
        }
        return std::nullopt;
    }
    return fmt::format("command {} reads `{}`, which its declaration does not list", command, key);
}

testing::UndeclaredReads::UndeclaredReads() { ++g_unchecked; }
testing::UndeclaredReads::~UndeclaredReads() { --g_unchecked; }

}  // namespace corvex::command
