/*
 * Lets several triggers compete to show the window, with one atomic flag picking the winner.
 * Timers are not cancelled: each asks for the claim when it fires, and a late one does nothing.
 */
#include "shell/first_show.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/registry.hpp"

namespace corvex::first_show {

AtSetupEnd& AtSetupEnd::operator=(AtSetupEnd&& other) noexcept {
    if (this != &other) {
        // Arms the timer this guard already owed, which overwriting m_owner would lose.
        if (m_owner) m_owner->show_later(AFTER_SETUP);
        m_owner = std::exchange(other.m_owner, nullptr);
    }
    return *this;
}

AtSetupEnd::~AtSetupEnd() {
    if (auto* owner = std::exchange(m_owner, nullptr)) owner->show_later(AFTER_SETUP);
}

Status FirstShow::window_ground(Ground ground) {
    auto colour = colour_of(ground);
    if (m_window.set_window_ground(colour)) m_window.set_view_ground(colour);
    // Painting comes before the claim, so a later call still changes the colours, then returns
    // success without a second show.
    if (!claim()) return {};
    return m_window.show();
}

void FirstShow::after_load() {
    if (m_shown.load()) return;
    show_later(AFTER_LOAD);
}

void FirstShow::show_later(std::chrono::milliseconds delay) {
    m_window.run_later(delay, [this] {
        // A failing show is silent here: nobody waits for its answer.
        if (claim()) (void)m_window.show();
    });
}

void register_command(command::Registry& registry, std::function<FirstShow&()> of) {
    registry.add("window_ground", [of = std::move(of)](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WindowGround::read(call));
        TRY_VOID(of().window_ground(a.light ? Ground::Light : Ground::Dark));
        return Json(nullptr);
    });
}

}  // namespace corvex::first_show
