// What a companion run that changes this computer's cloud connection shares
// with the managed enrolment it may start: the sign-in's stop mark and the
// runtime consent a recent companion asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvex::cloud_connect {

// A sign-in run whose generation is at most this value stops at its next look.
// It only ever grows.
extern std::atomic<std::uint64_t> STOPPED;

// Raises STOPPED to `run` when it is lower, as one atomic maximum; never lowers it.
void raise_stop(std::uint64_t run);

// True when STOPPED is at least `run`.
bool is_stopped(std::uint64_t run);

// "--accept-runtime" for a companion of version 3.12.17 or later (its
// version line read with `env` set); nothing for an older one or when no
// version can be had. Runs the companion (up to 20 s).
std::vector<std::string> runtime_consent_args_of(const std::filesystem::path& exe,
                                                 const std::optional<std::map<std::string, std::string>>& env);

}  // namespace corvex::cloud_connect
