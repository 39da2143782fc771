// A session's rewind book: the index of its turn checkpoints ("points") and
// of the states saved before each going back. The contents live in the
// session's repository under refs/corvex/turns/<session>/; the book is one
// compact JSON file per session in the review folder's "rewind" folder.
//
// A book that does not read, or is larger than `kMaxBookBytes`, is moved
// aside as "<id>.json.damaged" and reads as a fresh one, so a damaged book is
// kept for a look rather than overwritten by the next save.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::rewind {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxPoints = 100;
inline constexpr std::size_t kMaxSaved = 20;
// The most a book file may hold. A full book (100 points, 20 saved entries,
// the longest root path) is far below it; a save past it is refused and a
// larger file is moved aside, never read whole.
inline constexpr std::uintmax_t kMaxBookBytes = 1u << 20;

struct Point {
    std::uint32_t n = 0;
    std::string tree;
    std::string commit;
    std::optional<std::string> head;
    std::uint64_t at = 0;
    bool operator==(const Point&) const = default;
    Json to_json() const;
};

struct Saved {
    std::uint32_t k = 0;
    std::string tree;
    std::string commit;
    std::uint64_t at = 0;
    bool partial = false;
    // The staging folder's name while a going back runs or is left for a
    // recovery: the mark that the folder in the git folder is this app's.
    std::optional<std::string> staging;
    bool operator==(const Saved&) const = default;
    Json to_json() const;
};

struct Book {
    std::string id;
    std::string root;
    std::vector<Point> points;
    std::vector<Saved> saved;
    std::uint32_t next = 0;
    std::uint32_t next_saved = 0;
    bool operator==(const Book&) const = default;
    Json to_json() const;
    static Book fresh(std::string id);
};

// Reads a book's text by the reading rules; the error says why it does not read.
std::expected<Book, std::string> parse_book(std::string_view text);

// "<review folder>/rewind/<id>.json" (the folder made). Errors: "review store
// not ready", the folder's creation failure, "bad session id".
[[nodiscard]] Result<fs::path> book_path(std::string_view session);
// The book; a fresh one when there is none or it does not read.
[[nodiscard]] Result<Book> load(std::string_view session);
[[nodiscard]] Status save(const Book& book);

// The one lock of all books.
std::mutex& book_lock();

// The number the next point (saved entry) takes, raising the counter.
std::uint32_t number_point(Book& book);
std::uint32_t number_saved(Book& book);

}  // namespace corvex::rewind
