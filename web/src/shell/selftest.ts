// The window's end-to-end self-test (loaded only with "?selftest", which the
// shell adds when it writes a test report): it drives the bridge, the media
// scheme and a sub-frame, and reports what it saw through "plugin:e2e|report".
import { invoke, listen, native, sentenceOf } from "../bridge";
import type { EventName } from "../bridge/events";

const EVENTS: EventName[] = ["menu-check-updates", "menu-settings", "menu-help", "code-quit-asked"];

type Settled<T = unknown> = { resolved: T } | { rejected: unknown };
const settled = <T>(p: Promise<T>): Promise<Settled<T>> =>
  p.then(
    (value) => ({ resolved: value }),
    (error: unknown) => ({ rejected: sentenceOf(error) }),
  );

// Raw bridge calls, so that refusals of unknown commands and bad arguments
// are seen exactly as the native side words them.
const raw = (name: string, args?: unknown) => native()!.invoke(name, args ?? {});

function probeFrames(): Promise<unknown> {
  return new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.hidden = true;
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = "probe-frame.html";
    const done = (result: unknown) => {
      window.removeEventListener("message", onMessage);
      resolve(result);
    };
    const onMessage = (event: MessageEvent) => {
      if (event.source === frame.contentWindow && event.data && event.data.probe) done(event.data.probe);
    };
    window.addEventListener("message", onMessage);
    setTimeout(() => done({ timeout: true }), 5000);
    document.body.appendChild(frame);
    // A page that tries to leave the app is stopped by the navigation guard
    // (the page's policy already keeps frames of other origins from loading).
    const outside = document.createElement("a");
    outside.href = "https://example.invalid/";
    document.body.appendChild(outside);
    outside.click();
    outside.remove();
  });
}

export async function selftest(ground: Promise<unknown>): Promise<void> {
  const info: Record<string, unknown> = {};
  try {
    info.version = await invoke("plugin:app|version");
    info.dataDir = await invoke("plugin:path|app_data_dir");
  } catch (error) {
    info.error = sentenceOf(error);
  }
  info.computer = await settled(invoke("computer_name"));
  info.ground = await ground;
  const results: Record<string, unknown> = { info };
  results.notFound = await settled(raw("no_such_command"));
  results.badArgs = await settled(raw("window_ground", { light: "yes" }));
  // Calls the native side cannot read are rejected, not left unsettled.
  let deep: unknown = true;
  for (let i = 0; i < 300; i++) deep = [deep];
  results.halfPair = await settled(raw("window_ground", { light: "\uD800" }));
  results.tooDeep = await settled(raw("window_ground", { light: deep }));
  // Deeper than the engine can write out as JSON: still answered, once.
  for (let i = 300; i < 50000; i++) deep = [deep];
  results.tooDeepToWrite = await settled(raw("window_ground", { light: deep }));
  results.media = await fetch("cloudmedia://localhost/probe.png").then(
    async (r) => ({ status: r.status, body: await r.text(), csp: r.headers.get("content-security-policy") }),
    (error: unknown) => ({ error: String(error) }),
  );
  // A file of the attachments folder: its facts give a token, the token its bytes.
  const dataDir = String(info.dataDir);
  const mediaInfo = await settled(invoke("media_info", { cwd: dataDir, path: `${dataDir}/attachments/probe.png` }));
  results.mediaInfo = mediaInfo;
  const token = "resolved" in mediaInfo ? mediaInfo.resolved.token : undefined;
  if (token) {
    results.mediaBytes = await fetch(`cloudmedia://localhost/${token}`).then(
      async (r) => ({ status: r.status, size: (await r.arrayBuffer()).byteLength, type: r.headers.get("content-type") }),
      (error: unknown) => ({ error: String(error) }),
    );
  }
  // The page's own policy: an inline script must not run.
  results.inlineBlocked = await new Promise((resolve) => {
    const w = window as unknown as { __inlineRan?: boolean };
    const onViolation = (e: SecurityPolicyViolationEvent) => {
      document.removeEventListener("securitypolicyviolation", onViolation);
      resolve({ blocked: !w.__inlineRan, directive: e.effectiveDirective });
    };
    document.addEventListener("securitypolicyviolation", onViolation);
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.appendChild(s);
    setTimeout(() => resolve({ blocked: !w.__inlineRan, directive: null }), 2000);
  });
  results.frame = await probeFrames();
  await invoke("plugin:e2e|report", { stage: "selftest", results });
  for (const name of EVENTS) {
    listen(name, (payload) => void invoke("plugin:e2e|report", { stage: "event", event: name, payload }));
  }
  // Two unsaved editor files hold a plain quit; the page then "saves" them, so the next quit goes ahead.
  await invoke("code_unsaved", { n: 2 });
  listen("code-quit-asked", async () => {
    await invoke("code_unsaved", { n: 0 });
    await invoke("plugin:e2e|report", { stage: "saved" });
  });
  await invoke("plugin:e2e|report", { stage: "listening" });
}
