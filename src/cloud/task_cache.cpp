#include "cloud/task_cache.hpp"

namespace corvex::cloud {

void forget_tasks(const std::string& /*project_root*/) {}

}  // namespace corvex::cloud
