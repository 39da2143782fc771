// The media commands: `media_info`, `media_excerpt`, `media_open` (work on
// the task pool, the sentence the rejection) and `media_cancel`, with which
// the front end drops requests of a token it no longer needs.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::media {

void register_commands(app::Registry& registry);

}  // namespace corvex::media
