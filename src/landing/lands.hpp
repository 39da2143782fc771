// Land requests and task lands through the Landing host on this computer:
// the task as the front end names it, its tag on the host, the choice of the
// host project a change belongs to, the per-task answer, the land request
// (`weave_land`) and the lookup of many tasks' lands (`weave_task_lands`).
// Everything blocks (host exchanges): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "landing/host_client.hpp"

namespace corvex::weave_client {

struct TaskReq {
    std::string id;
    std::uint64_t number = 0;
    std::optional<std::string> branch;
    std::optional<std::string> url;

    // The front end's task: "id" and "number" required; "branch" and "url"
    // texts or null; other keys ignored.
    static std::expected<TaskReq, std::string> from_json(const Json& value);
};

// "code:" and the trimmed id; none when that is empty, longer than 128
// bytes, or holds anything but ASCII letters, digits, "-", ".", ":", "_".
std::optional<std::string> task_tag(const std::string& id);

// The host project of the task's change: from lands with the same web page,
// then from the branch projects, then from the web page's own path; none
// when no source names exactly one project the host serves.
std::optional<std::string> project_for(const std::vector<HostProject>& projects, const std::vector<Land>& lands,
                                       const std::vector<std::string>& branch_projects, const TaskReq& task);

// {"present", "ok", "found": false} or with "landing" and "land".
Json task_answer(const std::vector<HostProject>& projects, const std::optional<Land>& land);

const Land* newest_for(const std::vector<Land>& lands, const std::string& project, std::uint64_t number);
// None when the request may go on, else the sentence that refuses it.
std::optional<std::string> may_land(const Land* newest, const std::string& tag, const std::string& head);
// The compact land request body, or "This change has no pushed version to land yet.".
std::expected<std::string, std::string> land_body(const std::string& project, std::uint64_t number,
                                                  const std::string& head, const std::string& tag);

// The land request: the task's answer after the host took it, or a sentence.
std::expected<Json, std::string> request(const TaskReq& req, const std::string& head_sha);

using BranchLookup = std::function<std::vector<std::string>(std::uint64_t, const std::string&)>;

Json answer_for(const std::vector<HostProject>& projects, const Lands& lands, const BranchLookup& branches,
                const TaskReq& task);
Json fail_answer(const Fail& fail);
// The `weave_task_lands` answer; never fails.
Json read_tasks(const std::vector<TaskReq>& tasks);

}  // namespace corvex::weave_client
