// The default build host: the machine on which heavy builds run, named by the
// built-in Ops prompt, the role briefs and the note of sessions that run on
// this computer. One setting for the whole program; the remote hosts take
// their default from here too.
#pragma once

#include <string>
#include <string_view>

namespace corvex::build_host {

// The name used where no build host is named. It reads as a plain phrase
// ("not on the build host"), since an installation names no machine of its
// own.
std::string default_name();

// "Where you run: this computer (...) not on H. ..." with H the given name
// trimmed of white space, or the default name when that leaves nothing.
std::string note(std::string_view host);

}  // namespace corvex::build_host
