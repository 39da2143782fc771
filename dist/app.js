// The least front end the window needs: it says the app is up, shows what
// the native side reports about this copy, and lists the events it hears.
"use strict";

const bridge = window.corvex;
const $ = (id) => document.getElementById(id);
const EVENTS = ["menu-check-updates", "menu-settings", "menu-help", "code-quit-asked"];

function show(id, text) { $(id).textContent = text; }

function listEvent(event, payload) {
  const item = document.createElement("li");
  item.textContent = payload === null || payload === undefined ? event : `${event} ${JSON.stringify(payload)}`;
  $("events").appendChild(item);
  $("no-events").hidden = true;
}

async function checkForUpdates() {
  try {
    const update = await bridge.invoke("plugin:updater|check");
    listEvent("update check", update ? `version ${update.version} is available` : "no update");
  } catch (error) {
    listEvent("update check", String(error));
  }
}

// An iframe may not use the bridge: it has no `corvex`, and a message it
// posts itself is refused. The frame reports what it could reach.
function probeFrames() {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.hidden = true;
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = `<script>
      const seen = { corvex: typeof window.corvex, posted: false };
      // The answer-page guard ran here first: each WebRTC name is a fixed undefined.
      seen.rtcFixed = ["RTCPeerConnection", "webkitRTCPeerConnection", "RTCDataChannel", "RTCIceTransport",
        "RTCSctpTransport", "RTCDtlsTransport", "RTCRtpSender", "RTCRtpReceiver", "RTCRtpTransceiver"]
        .filter((n) => { const d = Object.getOwnPropertyDescriptor(window, n);
          return d && d.value === undefined && !d.configurable && !d.writable && !d.enumerable; }).length;
      try {
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvex;
        if (channel) {
          channel.postMessage({ key: "guessed", id: "frame.1", cmd: "plugin:app|version", args: {} });
          seen.posted = true;
        }
      } catch (e) { seen.error = String(e); }
      parent.postMessage({ probe: seen }, "*");
    <\/script>`;
    const done = (result) => { window.removeEventListener("message", onMessage); resolve(result); };
    const onMessage = (event) => { if (event.source === frame.contentWindow && event.data && event.data.probe) done(event.data.probe); };
    window.addEventListener("message", onMessage);
    setTimeout(() => done({ timeout: true }), 5000);
    document.body.appendChild(frame);
    // A frame that tries to leave the app is stopped by the navigation guard.
    const outside = document.createElement("iframe");
    outside.hidden = true;
    outside.src = "https://example.invalid/";
    document.body.appendChild(outside);
  });
}

const settled = (promise) => promise.then((value) => ({ resolved: value }), (error) => ({ rejected: error }));

async function selftest(info) {
  const results = { info };
  results.notFound = await settled(bridge.invoke("no_such_command"));
  results.badArgs = await settled(bridge.invoke("window_ground", { light: "yes" }));
  results.media = await fetch("cloudmedia://localhost/probe.png").then(
    async (r) => ({ status: r.status, body: await r.text(), csp: r.headers.get("content-security-policy") }),
    (error) => ({ error: String(error) }));
  // A file of the attachments folder: its facts give a token, the token its bytes.
  results.mediaInfo = await settled(bridge.invoke("media_info",
    { cwd: info.dataDir, path: `${info.dataDir}/attachments/probe.png` }));
  const token = results.mediaInfo.resolved && results.mediaInfo.resolved.token;
  if (token) {
    results.mediaBytes = await fetch(`cloudmedia://localhost/${token}`).then(
      async (r) => ({ status: r.status, size: (await r.arrayBuffer()).byteLength, type: r.headers.get("content-type") }),
      (error) => ({ error: String(error) }));
  }
  results.frame = await probeFrames();
  await bridge.invoke("plugin:e2e|report", { stage: "selftest", results });
  for (const name of EVENTS) {
    bridge.listen(name, ({ event, payload }) => bridge.invoke("plugin:e2e|report", { stage: "event", event, payload }));
  }
  // Two unsaved editor files hold a plain quit; the page then "saves" them, so the next quit goes ahead.
  await bridge.invoke("code_unsaved", { n: 2 });
  bridge.listen("code-quit-asked", async () => {
    await bridge.invoke("code_unsaved", { n: 0 });
    await bridge.invoke("plugin:e2e|report", { stage: "saved" });
  });
  await bridge.invoke("plugin:e2e|report", { stage: "listening" });
}

// Until the workspace view exists, native questions are answered at once, so
// no tool call or edit waits out its limit: tools are not available, the
// Orchestrator's actions need the person, secret checks fail as unchecked and
// overlap checks let every edit go on.
const QUESTIONS = {
  "queen-tool": { error: "This tool is not available in this build yet." },
  "queen-permit": { result: { allow: false } },
  "secret-check": { error: "The app could not check this call." },
  "overlap-check": { error: "The Orchestrator cannot ask the front end in this build." },
};

function answerQuestions() {
  for (const [name, answer] of Object.entries(QUESTIONS)) {
    bridge.listen(name, ({ payload }) => {
      if (payload && Number.isInteger(payload.id)) bridge.invoke("queen_reply", { id: payload.id, ...answer });
    });
  }
}

async function start() {
  if (!bridge) {
    show("status", "The native side is not reachable from this page.");
    $("status").className = "down";
    return;
  }
  const light = window.matchMedia("(prefers-color-scheme: light)").matches;
  const ground = await settled(bridge.invoke("window_ground", { light }));
  for (const name of EVENTS) bridge.listen(name, ({ event, payload }) => listEvent(event, payload));
  answerQuestions();
  bridge.listen("menu-check-updates", checkForUpdates);
  const info = {};
  try {
    info.version = await bridge.invoke("plugin:app|version");
    info.dataDir = await bridge.invoke("plugin:path|app_data_dir");
    show("version", info.version);
    show("data-dir", info.dataDir);
    show("status", "Running.");
    $("status").className = "up";
  } catch (error) {
    show("status", String(error));
    $("status").className = "down";
  }
  info.computer = await settled(bridge.invoke("computer_name"));
  if (info.computer.resolved) show("computer", info.computer.resolved.name || "—");
  info.ground = ground;
  if (new URLSearchParams(location.search).has("selftest")) await selftest(info);
}

start();
