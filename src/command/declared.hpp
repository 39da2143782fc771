// The arguments each command is declared to read (command/commands.decl).
// `Call` holds every read to them, so that a handler reading a key its
// declaration lacks, or reading it in another way, is refused where it runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvex::command {

enum class ArgRead { Arg, OptArg, ArgAsWritten };

struct ArgDecl {
    std::string_view command;
    std::string_view key;
    std::string_view type;  // as declared: "string", "u32", "list<string>", a record's C++ name
    std::string_view cpp;   // the C++ type read
    ArgRead read;
};

// Every declared argument, command by command in the declarations' order.
std::span<const ArgDecl> declared_args();

// The arguments `command` is declared to read; none when it is not declared.
std::optional<std::span<const ArgDecl>> declared_args(std::string_view command);

// Why reading `key` as `type` (the declared spelling of the C++ type, empty
// for a record) in the way `read` breaks `command`'s declaration; none when
// it keeps to it, or when the command is not declared.
std::optional<std::string> against_declaration(std::string_view command, std::string_view key, std::string_view type,
                                               ArgRead read);

namespace testing {
// While one lives, reads are not held to the declarations: for tests whose
// stand-in handlers, registered under a table name, read arguments of their own.
class UndeclaredReads {
public:
    UndeclaredReads();
    ~UndeclaredReads();
    UndeclaredReads(const UndeclaredReads&) = delete;
    UndeclaredReads& operator=(const UndeclaredReads&) = delete;
};
}  // namespace testing

}  // namespace corvex::command
