// The shared task list of a project folder and the view of one shared task,
// on this computer or on a host, through the single-flight cache.
//
// On this computer a read asks the companion's service first ("tasks.list",
// "tasks.task"; 25 s) and falls back to its command line, run as argument
// vectors (never a shell line, so no value can become shell code): the JSON
// form with its error output joined; when that names "local-read/1" it is
// the answer, else the marker line "@@CORVEX-CLOUD-HUMAN@@" and the text
// form follow. Both runs share one 25 s bound. On a host the JSON form runs
// through the host file service, read as a document or else as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "companion/cloud_run.hpp"
#include "cloud/task_cache.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::cloud {

// The shared list answer of a folder at a place. Never fails: a missing
// folder {ok false, error, tasks []} (with "host" on a host), a failed read
// the list reader's answer or {ok false, error, tasks []}, two account
// switches in a row {ok false, available false, code "account_changed",
// tasks []}. Every other host answer carries "host".
Answer tasks_at(const hostfs::At& at, const std::string& cwd, bool force);
// This computer's branch of `tasks_at`.
Answer tasks(const std::string& cwd, bool force);

// The detail answer of task `number` (always with the 15 s window): the
// document answer {ok, contract, task, [stale]}, the text answer {ok,
// contract null, task}, a refusal {ok false, error, code}, a failure {ok
// false, error}, or the account-switch answer.
Answer task_show_at(const hostfs::At& at, const std::string& cwd, std::uint64_t number);
// This computer's read of one task, uncached.
Json task_show(const std::string& cwd, std::uint64_t number);

// The document answer of a "local-read/1" document.
Json shown(const Json& document);
// The record read from the text form of `cloud tasks show N`.
Json parse_show_text(std::uint64_t number, std::string_view text);

// The JSON form `json_args` joined with its error output, or, when that does
// not name "local-read/1", the marker line followed by the text form
// `text_args` (its own success and error output). Both within one 25 s bound.
instance::Outcome json_or_text(const std::vector<std::string>& json_args, const std::vector<std::string>& text_args,
                     const std::string& cwd);

}  // namespace corvex::cloud
