/*
 * Loads and saves a session's rewind book, a JSON file of points and saved entries with a counter
 * for each kind. Reading goes from book_path through parse_book, which refuses the whole text at
 * the first bad field, after which load answers with a fresh book. Saving goes through to_json to
 * an atomic write. Neither load nor save takes book_lock, so a caller that changes a book has to
 * hold it from one to the other, or a change made in between is lost. The numbering functions
 * alter only the book in memory, so a number lasts once the book is saved.
 */
#include "rewind/book.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "platform/nofollow.hpp"
#include "review/store.hpp"

namespace corvex::rewind {
namespace {

using BookUnreadable = std::unexpected<std::string>;

// The fallback serves only a missing key. A negative, fractional or too large value is an error
// even then: 4294967296 read as a 32-bit number is refused, not wrapped to 0.
template <class N>
std::expected<N, std::string> book_num(const Json& obj, const char* key, std::optional<N> fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (fallback) return *fallback;
        return BookUnreadable(std::string("missing field `") + key + "`");
    }
    if (!it->is_number_unsigned() || it->template get<std::uint64_t>() > std::numeric_limits<N>::max())
        return BookUnreadable(std::string("invalid value for `") + key + "`");
    return static_cast<N>(it->template get<std::uint64_t>());
}

std::expected<std::string, std::string> book_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return BookUnreadable(std::string("missing field `") + key + "`");
    if (!it->is_string()) return BookUnreadable(std::string("invalid type for `") + key + "`");
    return it->get<std::string>();
}

// Returns from the enclosing function on an error, else moves the value into decl, which may be a
// field or a new variable. The line number makes the temporary's name, so two uses on one line
// would clash, and as several statements it cannot be the body of an if without braces.
#define BOOK_READ(decl, expr)                                          \
    auto CORVEX_CONCAT(book_r_, __LINE__) = (expr);                    \
    if (!CORVEX_CONCAT(book_r_, __LINE__))                             \
        return BookUnreadable(CORVEX_CONCAT(book_r_, __LINE__).error()); \
    decl = std::move(*CORVEX_CONCAT(book_r_, __LINE__))

std::expected<Point, std::string> book_point(const Json& v) {
    if (!v.is_object()) return BookUnreadable("a point is not an object");
    Point p;
    BOOK_READ(p.n, book_num<std::uint32_t>(v, "n", std::nullopt));
    BOOK_READ(p.tree, book_text(v, "tree"));
    BOOK_READ(p.commit, book_text(v, "commit"));
    // Missing and null both mean no head; to_json writes the null form.
    if (auto it = v.find("head"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return BookUnreadable("invalid type for `head`");
        p.head = it->get<std::string>();
    }
    BOOK_READ(p.at, book_num<std::uint64_t>(v, "at", std::nullopt));
    return p;
}

std::expected<Saved, std::string> book_saved(const Json& v) {
    if (!v.is_object()) return BookUnreadable("a saved entry is not an object");
    Saved s;
    BOOK_READ(s.k, book_num<std::uint32_t>(v, "k", std::nullopt));
    BOOK_READ(s.tree, book_text(v, "tree"));
    BOOK_READ(s.commit, book_text(v, "commit"));
    BOOK_READ(s.at, book_num<std::uint64_t>(v, "at", std::nullopt));
    if (auto it = v.find("partial"); it != v.end()) {
        if (!it->is_boolean()) return BookUnreadable("invalid type for `partial`");
        s.partial = it->get<bool>();
    }
    // Optional on reading, since to_json leaves the key out when there is no staging.
    if (auto it = v.find("staging"); it != v.end() && !it->is_null()) {
        if (!it->is_string()) return BookUnreadable("invalid type for `staging`");
        s.staging = it->get<std::string>();
    }
    return s;
}

}  // namespace

Json Point::to_json() const {
    Json j = Json::object();
    j["n"] = n;
    j["tree"] = tree;
    j["commit"] = commit;
    j["head"] = head ? Json(*head) : Json(nullptr);
    j["at"] = at;
    return j;
}

Json Saved::to_json() const {
    Json j = Json::object();
    j["k"] = k;
    j["tree"] = tree;
    j["commit"] = commit;
    j["at"] = at;
    j["partial"] = partial;
    if (staging) j["staging"] = *staging;
    return j;
}

Json Book::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["root"] = root;
    Json ps = Json::array();
    for (const auto& p : points) ps.push_back(p.to_json());
    j["points"] = std::move(ps);
    Json ss = Json::array();
    for (const auto& s : saved) ss.push_back(s.to_json());
    j["saved"] = std::move(ss);
    j["next"] = next;
    j["next_saved"] = next_saved;
    return j;
}

Book Book::fresh(std::string id) {
    Book b;
    b.id = std::move(id);
    return b;
}

std::expected<Book, std::string> parse_book(std::string_view text) {
    bool repeated = false;
    JsonParseOptions options;
    // The callback only sets a flag, which is checked after the parse. Without it a repeated key
    // would not be noticed here and one of its values would be used.
    options.on_repeated_key = [&](std::string_view, std::string_view) { repeated = true; };
    auto doc = parse_json(text, options);
    if (!doc) return BookUnreadable(doc.error().message);
    if (repeated) return BookUnreadable("a key is given twice");
    if (!doc->is_object()) return BookUnreadable("the book is not an object");
    Book b;
    BOOK_READ(b.id, book_text(*doc, "id"));
    BOOK_READ(b.root, book_text(*doc, "root"));
    auto points = doc->find("points");
    if (points == doc->end()) return BookUnreadable("missing field `points`");
    if (!points->is_array()) return BookUnreadable("invalid type for `points`");
    for (const auto& p : *points) {
        BOOK_READ(auto point, book_point(p));
        b.points.push_back(std::move(point));
    }
    // A book without saved entries is accepted, while points is required.
    if (auto saved = doc->find("saved"); saved != doc->end()) {
        if (!saved->is_array()) return BookUnreadable("invalid type for `saved`");
        for (const auto& s : *saved) {
            BOOK_READ(auto entry, book_saved(s));
            b.saved.push_back(std::move(entry));
        }
    }
    // A missing counter reads as 0, which number_point makes good from the last point: with last n
    // 4 it gives 5.
    BOOK_READ(b.next, book_num<std::uint32_t>(*doc, "next", std::uint32_t{0}));
    BOOK_READ(b.next_saved, book_num<std::uint32_t>(*doc, "next_saved", std::uint32_t{0}));
    return b;
}

#undef BOOK_READ

// Creates the folder, open to its owner alone, even when the caller only wants to read. The
// session id becomes the file name, so an id that safe_id refuses ends here with an error.
Result<fs::path> book_path(std::string_view session) {
    TRY(const fs::path review, review::dir());
    const fs::path folder = review / "rewind";
    TRY_VOID(nofollow::make_folders(folder, 0700));
    TRY(const std::string id, review::safe_id(session));
    return folder / (id + ".json");
}

// Unreadable or broken content gives a fresh book, not an error; only a failure to build the path
// is returned.
Result<Book> load(std::string_view session) {
    TRY(const fs::path path, book_path(session));
    auto bytes = state_file::read_file(path, kMaxBookBytes);
    if (!bytes) {
        // Too large: kept for a look; a link or pipe in its place is left alone.
        if (bytes.error().why == state_file::Unread::Why::TooLarge) (void)state_file::move_aside(path);
        return Book::fresh(std::string(session));
    }
    if (!*bytes) return Book::fresh(std::string(session));
    auto book = parse_book(**bytes);
    if (!book) {
        (void)state_file::move_aside(path);
        return Book::fresh(std::string(session));
    }
    return std::move(*book);
}

Status save(const Book& book) {
    TRY(const fs::path path, book_path(book.id));
    const std::string bytes = review::compact(book.to_json());
    // The same limit that load reads with, so a book that was saved is not later turned away as
    // too large.
    if (bytes.size() > kMaxBookBytes) return fail("The rewind book is too large to save.");
    return review::write_atomic(path, bytes);
}

// One mutex for the whole process, made at the first call; it does not hold back another process.
std::mutex& book_lock() {
    static std::mutex lock;
    return lock;
}

// Uses the larger of the counter and one past the last point, and at least 1, so a removed point's
// number is not reused: last n 3 with next 7 gives 7 and stores 8.
std::uint32_t number_point(Book& book) {
    const std::uint32_t candidate = book.points.empty() ? 1 : book.points.back().n + 1;
    const std::uint32_t n = std::max<std::uint32_t>(std::max(candidate, book.next), 1);
    book.next = n + 1;
    return n;
}

// Works like number_point but with its own counter, so a saved entry and a point can have the same
// number.
std::uint32_t number_saved(Book& book) {
    const std::uint32_t candidate = book.saved.empty() ? 1 : book.saved.back().k + 1;
    const std::uint32_t k = std::max<std::uint32_t>(std::max(candidate, book.next_saved), 1);
    book.next_saved = k + 1;
    return k;
}

}  // namespace corvex::rewind
