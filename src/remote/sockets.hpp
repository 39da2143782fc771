// Where the shared SSH connections keep their sockets on this computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvex::remote {

// SipHash-1-3 with both keys zero over `bytes`.
std::uint64_t siphash13(std::string_view bytes);

// "cm-" and the low 32 bits of SipHash-1-3 over the alias's bytes and one
// byte 0xFF, as eight lower-case hexadecimal digits.
std::string control_name(std::string_view alias);

// The folder of the control sockets: "ssh" in the data folder when that
// path holds no white space and its length plus the socket name's plus 18
// is at most 100 bytes; otherwise ~/.ssh/cloud-cm.
std::filesystem::path socket_dir(const std::filesystem::path& data_folder, const std::filesystem::path& home);

}  // namespace corvex::remote
