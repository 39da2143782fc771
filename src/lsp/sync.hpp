// Document synchronisation: the editor's open documents announced to the
// server of their language (full text on every change), and withdrawn again.
#pragma once

#include <string>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "lsp/conn.hpp"

namespace corvex::lsp {

// The open answer {"state", "lang"[, "note"]}; may start the server.
Json open(const hostfs::At& place, const std::string& cwd, const std::string& path, const std::string& text,
          const Sink& sink);
// Sent only for a document its running server has open.
void change(const hostfs::At& place, const std::string& cwd, const std::string& path, const std::string& text);
void close(const hostfs::At& place, const std::string& cwd, const std::string& path);

// The didChange notification's body for a document's whole text.
std::string change_message(const std::string& uri, std::int64_t version, const std::string& text);

}  // namespace corvex::lsp
