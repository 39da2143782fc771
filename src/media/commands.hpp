// The media commands: `media_info`, `media_excerpt`, `media_open` (work on
// the task pool, the sentence the rejection) and `media_cancel`, with which
// the front end drops requests of a token it no longer needs.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::media {

void register_commands(command::Registry& registry);

}  // namespace corvex::media
