// The values of earlier versions that the remote hosts still recognise, in
// one place: the fixed build host those versions worked with (its ssh alias
// and the label it gets when its registry is made), and the Orchestrator's
// folder in the home folder of hosts they set up. The default build host's
// name for notes is `build_host::default_name` (roles), one setting for both.
#pragma once

#include <string_view>

namespace corvex::remote {

// The Orchestrator's folder on hosts, and the one earlier versions used.
inline constexpr std::string_view kOrchFolder = "corvex-orchestrator";
inline constexpr std::string_view kLegacyOrchFolder = "cloud-orch";
static_assert(kLegacyOrchFolder.size() == 10, "earlier versions named their Orchestrator folder in 10 characters");

// The build host of earlier versions, which had no registry.
inline constexpr std::string_view kLegacyAlias = "cloud-build";
inline constexpr std::string_view kLegacyLabel = "Build host";

}  // namespace corvex::remote
