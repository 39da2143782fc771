// `answer_page_save`: a page or drawing written to the path the person
// chose, on the task pool; the sentence is the rejection.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::answer_page {

void register_commands(command::Registry& registry);

}  // namespace corvex::answer_page
