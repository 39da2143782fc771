// `answer_page_save`: a page or drawing written to the path the person
// chose, on the task pool; the sentence is the rejection.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::answer_page {

void register_commands(app::Registry& registry);

}  // namespace corvex::answer_page
