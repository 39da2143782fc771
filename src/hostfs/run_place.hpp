// Run-target discovery at a host: the run module's place, read through the
// host's file service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostfs/hostfs.hpp"
#include "platform/run.hpp"

namespace corvex::run {

// A host, through its place's file service (listing order as the host gives it).
class HostPlace : public Place {
public:
    explicit HostPlace(hostfs::At at) : m_at(std::move(at)) {}
    Result<std::vector<Entry>> list(const std::string& folder) const override;
    std::vector<Meta> stat_many(const std::vector<std::string>& paths) const override;
    Result<std::string> read_all(const std::string& path, std::uint64_t limit) const override;

private:
    hostfs::At m_at;
};

}  // namespace corvex::run
