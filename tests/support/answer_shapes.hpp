// The page's answer type of every declared command, as plain shapes the build
// resolves with the TypeScript compiler (tests/tools/answer_shapes.mjs), and
// the check that holds a native answer to one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::test {

class AnswerShapes {
public:
    // Reads a shapes file; why not, as a sentence, when it is missing or is
    // not one.
    [[nodiscard]] static std::expected<AnswerShapes, std::string> load(const std::filesystem::path& file);
    // The shapes of tests' own, in the file's form ({"commands", "defs"}).
    [[nodiscard]] static std::expected<AnswerShapes, std::string> from_json(Json doc);

    // The declared answer shape of `command`, or nullptr when it declares none.
    const Json* shape(std::string_view command) const;
    std::vector<std::string> commands() const;
    // The forms of `command`'s declared answer when it is a union (a named
    // type resolved), each a shape; none for any other answer.
    std::vector<Json> forms(std::string_view command) const;

    // Where and why `answer` leaves `shape` ("at $.rows[2].path: expected a
    // string, got 42"), or nothing when it keeps it.
    std::optional<std::string> keeps(const Json& shape, const Json& answer) const;

private:
    explicit AnswerShapes(Json doc) : m_doc(std::move(doc)) {}
    Json m_doc;
};

// The build's shapes (build/generated/answer_shapes.json), read once; a test
// program that cannot read them stops with the reason.
const AnswerShapes& answer_shapes();

// Where and why `answer`, as the page would parse it, leaves the declared
// answer type of `command`; nothing when it keeps it or `command` is not
// declared.
std::optional<std::string> answer_keeps(std::string_view command, const Json& answer);

// The forms of `command`'s declared union that `answer`, as the page would
// parse it, keeps (1 for the first); none when the answer is no union's.
std::vector<std::size_t> answer_forms(std::string_view command, const Json& answer);

}  // namespace corvex::test
