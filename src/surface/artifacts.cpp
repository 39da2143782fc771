/*
 * Puts one refusal check in front of reading and opening an artifact. Both operations ask
 * artifact_refusal first and reach session_data only when it returns none; a refusal becomes the
 * error text of the call. The check itself goes from the listed paths to the file's names and then
 * to media::withheld_at, which needs the real path, size and time gathered in between.
 */
#include "surface/artifacts.hpp"

#include <system_error>

#include "media/tokens.hpp"
#include "media/withheld.hpp"
#include "session_data/artifacts.hpp"
#include "session_data/transcript.hpp"

namespace corvex::surface {

namespace fs = std::filesystem;

std::optional<std::string> artifact_refusal(const hostfs::At& at, const fs::path& path) {
    if (!session_data::allowed(path.string())) return std::string(session_data::kNotListed);
    std::string real;
    std::uint64_t size = 0;
    media::Nanos mtime = 0;
    bool exists = false;
    if (at.here()) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(path, ec);
        if (!ec && fs::is_regular_file(canonical, ec)) {
            exists = true;
            real = canonical.string();
            size = fs::file_size(canonical, ec);
            // On failure file_size returns the largest value, not zero, so it must be reset before
            // withheld_at sees it.
            if (ec) size = 0;
            auto time = fs::last_write_time(canonical, ec);
            if (!ec) mtime = media::nanos_of(time);
        }
    } else {
        const auto meta = at.stat(path);
        if (meta.exists && !meta.dir) {
            exists = true;
            real = meta.real.empty() ? path.string() : meta.real;
            size = meta.size;
            // Milliseconds to nanoseconds: 1500 becomes 1500000000. The cast comes first so that
            // the product is computed in Nanos.
            mtime = static_cast<media::Nanos>(meta.mtime_ms) * 1'000'000;
        }
    }
    // A link named ".txt" may lead to a ".env": both names are judged.
    if (media::secret_name(path.string()) || (exists && media::secret_name(real))) return std::string(media::kSecret);
    // A missing file with an ordinary name is not refused here, so the session_data call that
    // follows gives the answer.
    if (!exists) return std::nullopt;
    return media::withheld_at(at, "", real, size, mtime);
}

Result<session_data::FileView> read_artifact(const hostfs::At& at, const fs::path& path) {
    if (auto refusal = artifact_refusal(at, path)) return fail(std::move(*refusal));
    return session_data::read_artifact(at, path);
}

Status open_artifact(const hostfs::At& at, const fs::path& path, bool reveal, platform::Desktop& desktop) {
    if (auto refusal = artifact_refusal(at, path)) return fail(std::move(*refusal));
    return session_data::open_artifact(at, path, reveal, desktop);
}

}  // namespace corvex::surface
