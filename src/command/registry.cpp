#include "command/registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvex::command {

void Registry::add(std::string name, Handler handler) {
    auto [it, inserted] = m_handlers.emplace(std::move(name), std::move(handler));
    if (!inserted) {
        std::fprintf(stderr, "command %s registered twice\n", it->first.c_str());
        std::abort();
    }
}

const Handler* Registry::find(std::string_view name) const {
    auto it = m_handlers.find(std::string(name));
    return it == m_handlers.end() ? nullptr : &it->second;
}

}  // namespace corvex::command
