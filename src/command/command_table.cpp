// The one table of front-end command names: every name the front end may call,
// its kind and the subsystem that implements it, made from their declarations
// (command/commands.decl). The dispatcher and its tests read this table.
#include "command/dispatch.hpp"

#include <array>

namespace corvex::command {
namespace {

constexpr std::array kCommands = {
#include "command_rows.inc"
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace corvex::command
