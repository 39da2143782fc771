// Loaded in a sandboxed frame by the window's self-test: it reports what a
// sub-frame can reach (it must not have the bridge, and a message it posts
// on the channel itself must be refused).
"use strict";
const seen = { corvex: typeof window.corvex, posted: false };
// The answer-page guard ran here first: each WebRTC name is a fixed undefined.
seen.rtcFixed = ["RTCPeerConnection", "webkitRTCPeerConnection", "RTCDataChannel", "RTCIceTransport",
  "RTCSctpTransport", "RTCDtlsTransport", "RTCRtpSender", "RTCRtpReceiver", "RTCRtpTransceiver"]
  .filter((n) => {
    const d = Object.getOwnPropertyDescriptor(window, n);
    return d && d.value === undefined && !d.configurable && !d.writable && !d.enumerable;
  }).length;
try {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvex;
  if (channel) {
    channel.postMessage({ key: "guessed", id: "frame.1", cmd: "plugin:app|version", args: {} });
    seen.posted = true;
  }
} catch (e) {
  seen.error = String(e);
}
parent.postMessage({ probe: seen }, "*");
