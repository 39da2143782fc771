// The shared-task caches of a project, as the signed task proposal clears
// them after a success. Today there is nothing cached to drop: the shared
// task list replaces this with its own caches.
#pragma once

#include <string>

namespace corvex::cloud {

// Drops the project's cached shared-task list and task views.
void forget_tasks(const std::string& project_root);

}  // namespace corvex::cloud
