// The updater's settings ("updater.json"): a plain value that the
// organisation's managed configuration may replace before the updater reads
// it, so it sits below both the cloud and the updater.
#pragma once

#include <string>

namespace corvex::updater {

struct Settings {
    std::string endpoint{};   // the manifest's https address
    std::string pubkey{};     // minisign public key: the key line, the key file, or that file in Base64
    std::string signature{};  // the signature's address; empty: endpoint + ".minisig"
};

}  // namespace corvex::updater
