// What the person does with an overlap question: an answer file for the
// Landing host on this computer ("needs-you/answers" in its state folder,
// named by the BLAKE3 of its bytes, written whole or not at all), and a
// change's web page opened in the browser. Both check the question against
// a status read at the moment of the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "landing/view.hpp"

namespace corvex::landing_overlap {

inline constexpr std::string_view kNotSetUp = "The Landing host is not set up on this computer.";
inline constexpr std::string_view kGone = "The Landing host no longer reports this.";
inline constexpr std::string_view kNoLongerPair = "The two tasks no longer change the same code.";
inline constexpr std::string_view kNotAChoice = "This choice does not belong to this question.";
inline constexpr std::string_view kTooLargeAnswer = "The answer is too large for the Landing host.";
inline constexpr std::string_view kNotStarted = "The Landing host on this computer has not started yet.";
inline constexpr std::string_view kNotAFolder = "The Landing host's answer folder is not a folder.";
inline constexpr std::string_view kCannotCreate = "Could not create the Landing host's answer folder.";
inline constexpr std::string_view kCannotRead = "Could not read the Landing host's answer folder.";
inline constexpr std::string_view kCannotWrite = "Could not write the answer for the Landing host.";
inline constexpr std::size_t kAnswerMax = 4096;

// The question about two changes: its project and the pair in number order.
struct Pair {
    const landing::Project* project = nullptr;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// The first conflict claim (projects and claims in order) whose id is `id`.
std::optional<Pair> pair_of(const landing::Snapshot& view, std::string_view id);

// "land-{n}-first": n as an unsigned 64-bit decimal, one leading "+" allowed.
std::optional<std::uint64_t> land_first(std::string_view choice);

// The current time as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string answered_at();

// The compact answer document, or the sentence why there is none.
std::expected<std::string, std::string> answer_doc(const landing::Project& project, std::uint64_t low,
                                                   std::uint64_t high, std::string_view choice,
                                                   std::string_view answered_at);

// One folder of the answer folder's path: a real folder (made when missing,
// not its parents); none on success, else the sentence.
std::optional<std::string> real_dir(const std::filesystem::path& path);

// Called between the folder checks and the write (tests swap in links there).
using BeforeWrite = std::function<void()>;

// Writes the document into "needs-you/answers" of the state folder as
// "{first 16 hex digits of its BLAKE3}.json"; the written path or a sentence.
std::expected<std::filesystem::path, std::string> write_answer(const std::filesystem::path& state_dir,
                                                               std::string_view document,
                                                               const BeforeWrite& before_write = {});

// This computer's status (no host) or a host's, as a view or a sentence.
std::variant<landing::Snapshot, std::string> status_of(const std::optional<std::string>& host);

// The queue entry of change `number` in the project of the question `id`,
// when that question still exists and names the change.
const landing::Entry* request_of(const landing::Snapshot& view, std::string_view id, std::uint64_t number);

// The two commands' bodies; an error is the person's sentence.
std::expected<void, std::string> landing_answer(std::string_view id, std::string_view choice);
std::expected<void, std::string> landing_open(std::string_view id, std::uint64_t number,
                                              const std::optional<std::string>& host);

}  // namespace corvex::landing_overlap
