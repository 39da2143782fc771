// git's machine-readable status (porcelain version 2, NUL-terminated records)
// read into the branch facts and one entry per changed, unmerged or untracked
// file. A pure function of its input: malformed, truncated or unknown records
// are skipped one by one and invalid UTF-8 is replaced, so it never fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::git {

struct StatusEntries {
    // {head, oid, upstream, ahead, behind}; strings null and counts 0 until a
    // header record sets them.
    Json branch;
    // Entry objects in git's order.
    Json files;
};

// Reads `git status --porcelain=v2 [--branch] -z --untracked-files=all` output.
StatusEntries status_entries(std::string_view bytes);

// The same reading with the entries written straight as the text of their
// JSON array (what `status_entries(bytes).files.dump()` gives, byte for
// byte), for the overview's answer: no value is built per entry.
struct StatusText {
    Json branch;
    std::string files;
};
StatusText status_text(std::string_view bytes);

struct Record;

// `status_text` read piece by piece as git writes its output, so that the
// reading is done about when git is: pieces may split a record, or a
// character, anywhere. `finish` answers what `status_text` gives for all the
// pieces joined.
class StatusTextReader {
public:
    StatusTextReader();
    ~StatusTextReader();
    StatusTextReader(const StatusTextReader&) = delete;
    StatusTextReader& operator=(const StatusTextReader&) = delete;

    void feed(std::string_view piece);
    StatusText finish() &&;

private:
    struct Sink {
        std::string* files;
        void operator()(const Record& r) const;
    };
    struct Walk;
    StatusText m_out;
    std::string m_carry;  // a record begun in an earlier piece
    std::unique_ptr<Walk> m_walk;
};

// The entry of an ordinary ("1") or renamed/copied ("2") record:
// {submodule, nest, path, orig, x, y, staged, unstaged, untracked, conflict}.
Json entry(std::string_view xy, std::string_view submodule, std::string_view path,
           const std::optional<std::string_view>& orig);

}  // namespace corvex::git
