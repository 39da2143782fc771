// An in-memory key store behind the vault interface, for the logic above
// the system keyring. It keeps the keyring's name and size rules; a test may
// make it unavailable or refuse writes and removals.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "access/vault.hpp"

namespace corvex::test {

class MemoryVault final : public access::Vault {
public:
    std::optional<std::string> get(const std::string& key) override {
        std::lock_guard lock(m_mutex);
        auto it = m_items.find(key);
        if (it == m_items.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }
    Status set(const std::string& key, const std::string& value) override {
        TRY_VOID(access::check_name(access::kService, key));
        TRY_VOID(access::check_value(value));
        std::lock_guard lock(m_mutex);
        if (refuse_writes) return fail("System keyring: the write was refused");
        m_items[key] = value;
        return {};
    }
    Status remove(const std::string& key) override {
        TRY_VOID(access::check_name(access::kService, key));
        std::lock_guard lock(m_mutex);
        if (refuse_writes) return fail("System keyring: the removal was refused");
        m_items.erase(key);
        return {};
    }
    bool available() override { return answers; }

    std::map<std::string, std::string> items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }

    bool answers = true;
    bool refuse_writes = false;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_items;
};

}  // namespace corvex::test
