#include "support/recording_host.hpp"

#include <memory>

#include "base/json_raw.hpp"

namespace corvex::test {

void RecordingHost::deliver(command::Event event, const Json& payload) {
    std::lock_guard lock(m_mutex);
    // What the page receives: a payload written as text arrives as its value.
    m_events.emplace_back(event, json_raw::answer_value(payload));
}

void RecordingHost::request_exit(int code) {
    std::lock_guard lock(m_mutex);
    m_exits.push_back(code);
}

std::vector<std::pair<std::string, Json>> RecordingHost::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<int> RecordingHost::exit_requests() const {
    std::lock_guard lock(m_mutex);
    return m_exits;
}

Answer invoke(command::Dispatcher& dispatcher, const std::string& name, command::Payload payload,
              std::chrono::milliseconds wait) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        Answer answer;
    };
    auto slot = std::make_shared<Slot>();
    bool found = dispatcher.dispatch(name, std::move(payload), [slot](Result<Json> r) {
        std::lock_guard lock(slot->mutex);
        ++slot->answer.replies;
        slot->answer.answered = true;
        if (r) {
            slot->answer.value = std::move(*r);
        } else {
            slot->answer.rejection = r.error().message;
            slot->answer.rejection_value = r.error().rejection_value();
        }
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->answer.found = found;
    if (found) slot->cv.wait_for(lock, wait, [&] { return slot->answer.answered; });
    return slot->answer;
}

command::Payload json_payload(const std::string& json) { return command::Payload(Json::parse(json)); }

}  // namespace corvex::test
