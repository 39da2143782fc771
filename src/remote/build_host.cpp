#include "remote/build_host.hpp"

#include "base/utf8.hpp"

namespace corvex::build_host {

std::string default_name() { return "the build host"; }

std::string note(std::string_view host) {
    std::string h(utf8::trim(host));
    if (h.empty()) h = default_name();
    return "Where you run: this computer (the machine the Corvex app runs on, through the host pool), not on " + h +
           ". This computer has little memory to spare: heavy Rust/cargo builds (cargo build, cargo test of whole "
           "crates, release builds, cargo fast) belong on " +
           h + "; ask the Derar to run them there. Here keep to cargo check and filtered tests.";
}

}  // namespace corvex::build_host
