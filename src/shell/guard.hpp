// The web view's guard for answer pages: a script that removes the WebRTC
// constructors from every frame before any page script runs, and the rule of
// where the web view may navigate.
#pragma once

#include <optional>
#include <string_view>

namespace corvex::answer_page {

// Run in every frame, the top one and all nested ones, at document start.
inline constexpr std::string_view INIT_SCRIPT =
    "(function(){var w=window,n=[\"RTCPeerConnection\",\"webkitRTCPeerConnection\",\"RTCDataChannel\","
    "\"RTCIceTransport\",\"RTCSctpTransport\",\"RTCDtlsTransport\",\"RTCRtpSender\",\"RTCRtpReceiver\","
    "\"RTCRtpTransceiver\"];for(var i=0;i<n.length;i++){try{delete w[n[i]];Object.defineProperty(w,n[i],"
    "{value:undefined,writable:false,enumerable:false,configurable:false})}catch(e){}}})();";

// about:blank and about:srcdoc; the app's own pages (its scheme and host, no
// explicit port); with a base, http and https pages of the base's origin.
// Every other URL, and anything that does not parse, is refused. The app's
// pages are not served over http here, so a local web server never counts
// as the app.
bool navigation_allowed(std::string_view url, std::optional<std::string_view> base = std::nullopt);

}  // namespace corvex::answer_page
