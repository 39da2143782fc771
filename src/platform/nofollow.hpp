// Reads, writes and removals beneath a root folder that no symbolic link on
// the way can send anywhere else.
//
// Every folder between the root and the file is opened relative to the one
// before it without following links (openat with O_NOFOLLOW), missing ones are
// made one level at a time, and the file itself is only ever created new
// (O_EXCL) — a replacement goes through a new temporary file renamed over the
// name, which replaces a link of that name instead of following it; a read
// opens only a regular file that is no link. The root itself is the caller's
// and may be reached through links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace corvex::nofollow {

// Why a write or removal beneath the root was refused.
struct Refused {
    enum class Kind {
        Component,  // the parent at `index` is a link or not a folder
        Exists,     // the name is taken (a write that may not replace)
        NameTaken,  // a folder or a link has the name (a removal)
        Io,         // making a folder, writing, syncing, renaming or removing failed
    };
    Kind kind = Kind::Io;
    size_t index = 0;  // Component only
    int os_error = 0;  // Io only

    static Refused component(size_t i) { return {Kind::Component, i, 0}; }
    static Refused exists() { return {Kind::Exists, 0, 0}; }
    static Refused name_taken() { return {Kind::NameTaken, 0, 0}; }
    static Refused io(int err) { return {Kind::Io, 0, err}; }

    // The refusal as one sentence; `label` names what was written, as the
    // subject ("The draft"). For Component the parents up to the index are
    // named, joined with "/".
    static std::string sentence(const Refused& refused, std::span<const std::string> parents,
                                std::string_view label);
    bool operator==(const Refused&) const = default;
};

// The Rust-style CamelCase name of an errno's kind ("PermissionDenied",
// "StorageFull", "AlreadyExists"), as the sentences show it.
std::string error_kind_name(int err);

enum class Replace { No, Yes };

// Called before each parent with its index and the folder reached so far, and
// once more with the number of parents and the full folder; a refusal ends
// the write.
using Check = std::function<std::optional<Refused>(size_t step, const std::filesystem::path& reached)>;

struct WriteOptions {
    mode_t mode = 0600;           // of the file, applied exactly whatever the umask
    mode_t folder_mode = 0777;    // of folders made on the way, the umask applied
    Replace replace = Replace::No;
    Check check = {};
};

// Writes `contents` to root/parents.../name. A parent or name that is not a
// single plain component ("", ".", "..", or one holding "/") is refused:
// a parent as Component at its index, the name as Io (EINVAL).
// Replace::No refuses an existing name (a link included) with Exists;
// Replace::Yes writes ".<name>.<pid>.tmp", syncs it and renames it over the
// name. A failed write removes its own file; folders made on the way stay.
[[nodiscard]] std::expected<void, Refused> write_beneath(const std::filesystem::path& root,
                                                         std::span<const std::string> parents,
                                                         std::string_view name, std::string_view contents,
                                                         const WriteOptions& options = {});

// Removes root/parents.../name. True when removed; false when there was
// nothing to remove (a missing parent or file) or its contents differ from
// `expected`; NameTaken when a folder or link has the name; Component for a
// parent that is a link or no folder; Io when the removal fails.
[[nodiscard]] std::expected<bool, Refused> remove_beneath(const std::filesystem::path& root,
                                                          std::span<const std::string> parents,
                                                          std::string_view name,
                                                          std::optional<std::string_view> expected = std::nullopt);

// True when anything has the path root/relative, a link that leads nowhere
// included (the last component is not followed).
bool there(const std::filesystem::path& root, const std::filesystem::path& relative);

// Why a read beneath the root gave no content.
struct ReadRefused {
    enum class Kind {
        Missing,    // nothing has the name, or a parent is missing
        Component,  // the parent at `index` is a link or not a folder
        NotFile,    // a link, folder, FIFO or device has the name
        TooLarge,   // more than the limit; `size` is what the file held when opened,
                    // or limit + 1 when it grew past the limit while read
        Io,         // opening or reading failed
    };
    Kind kind = Kind::Io;
    size_t index = 0;         // Component only
    std::uint64_t size = 0;   // TooLarge only
    int os_error = 0;         // Io only
    bool operator==(const ReadRefused&) const = default;
};

// Reads the regular file root/parents.../name, at most `limit` bytes, without
// following a link at any level beneath the root (the root itself may be
// reached through links); at most `limit` + 1 bytes are read, however much
// the file grows meanwhile. Opened with O_NOFOLLOW and O_NONBLOCK, so a FIFO
// never blocks; only a regular file is read. Components as in `write_beneath`
// ("", ".", ".." or holding "/" are refused as Component, the name as NotFile).
[[nodiscard]] std::expected<std::string, ReadRefused> read_beneath(const std::filesystem::path& root,
                                                                   std::span<const std::string> parents,
                                                                   std::string_view name, std::uint64_t limit);

// Makes the root folder (mode 0700) with missing ancestors. An existing folder,
// or a link to one, is left as it is; a file or anything else in its place
// gives the "already exists" error.
[[nodiscard]] Status make_root(const std::filesystem::path& root);

// Makes `dir` with its missing ancestors; every folder it makes gets exactly
// `mode`, whatever the umask. Folders already there are left as they are; a
// file in the way gives the system's error.
[[nodiscard]] Status make_folders(const std::filesystem::path& dir, mode_t mode = 0700);

// A folder of our own at `dir` that files can be made in although others may
// change its parent (a shared temporary folder): made with mode 0700 (its
// missing ancestors too) when missing, then opened without following a link
// at its own name. Refused with a sentence naming the folder when it is a
// link or no folder, belongs to another user, or others may write to it.
// Answers the open folder, for making files in it with openat.
[[nodiscard]] Result<UniqueFd> private_folder(const std::filesystem::path& dir);

}  // namespace corvex::nofollow
