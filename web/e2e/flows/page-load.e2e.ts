// The page comes from the app's embedded assets under its policy: every
// script is the app's own, the policy header is on the page, an inline script
// and eval are refused, and the workspace shows.
import { readFileSync } from "node:fs";
import { totalmem } from "node:os";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";
import { processesMarked } from "../harness/processes";

interface Seen {
  href: string;
  title: string;
  scripts: string[];
  policy: string | null;
  type: string | null;
  inline: { ran: boolean; directive: string | null };
  evalRefused: boolean;
  script: { type: string | null; sniff: string | null };
  source: number;
}

test("the page loads from the embedded assets under its policy", () =>
  withApp({ name: "page-load" }, async (app) => {
    const seen = await app.executeAsync<Seen>(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const scripts = Array.from(document.scripts, (s) => s.src);
        const page = await fetch(location.href);
        const inline = await new Promise((resolve) => {
          const onViolation = (e) => {
            document.removeEventListener("securitypolicyviolation", onViolation);
            resolve({ ran: !!window.__inlineRan, directive: e.effectiveDirective });
          };
          document.addEventListener("securitypolicyviolation", onViolation);
          const s = document.createElement("script");
          s.textContent = "window.__inlineRan = true;";
          document.body.appendChild(s);
        });
        const script = await fetch(scripts[0]);
        const source = await fetch("src/main.tsx");
        let evalRefused = false;
        try { (0, eval)("1"); } catch (e) { evalRefused = e instanceof EvalError; }
        return {
          href: location.href,
          title: document.title,
          scripts,
          policy: page.headers.get("content-security-policy"),
          type: page.headers.get("content-type"),
          inline,
          evalRefused,
          script: { type: script.headers.get("content-type"), sniff: script.headers.get("x-content-type-options") },
          source: source.status,
        };
      })().then(done, (e) => done({ error: String(e) }));`);
    expect(seen.href).toBe("corvex://localhost/index.html");
    expect(seen.title).toBe("Corvex Code");
    expect(seen.scripts.length).toBeGreaterThan(0);
    for (const src of seen.scripts) expect(src).toMatch(/^corvex:\/\/localhost\/assets\/[^/]+\.js$/);
    expect(seen.type).toBe("text/html; charset=utf-8");
    expect(seen.policy).toContain("script-src 'self' corvex:;");
    expect(seen.policy).toContain("default-src 'none'");
    expect(seen.policy).not.toContain("unsafe-eval");
    expect(seen.policy?.match(/script-src[^;]*/)?.[0]).not.toContain("unsafe-inline");
    expect(seen.inline).toEqual({ ran: false, directive: "script-src-elem" });
    expect(seen.evalRefused).toBe(true);
    // Scripts come typed and unsniffed; the sources themselves are not served, only what the build embedded.
    expect(seen.script).toEqual({ type: "text/javascript; charset=utf-8", sniff: "nosniff" });
    expect(seen.source).toBe(404);
    // The workspace itself, painted with its fonts.
    await app.waitForText(".topbar .brand", "Corvex Code");
    await app.waitForText(".empty", "No session is open here.");
    await app.waitFor("the embedded fonts", () => app.execute<boolean>(
        "return Array.from(document.fonts).some((f) => f.family.replaceAll('\"', '') === 'Inter Variable' && f.status === 'loaded')",
      ),);
    await app.screenshot("loaded");
    // The page's script engine is sized for at most 8 GiB (the web process
    // takes the app's environment, through its sandbox too).
    const web = processesMarked(app.root).find((p) => p.command.includes("WebKitWebProcess"));
    if (!web) throw new Error("no web process of the app's was found");
    const sized = /(?:^|\0)JSC_forceRAMSize=([^\0]*)/.exec(readFileSync(`/proc/${web.pid}/environ`, "latin1"))?.[1];
    expect(sized).toBe(totalmem() > 8 * 2 ** 30 ? String(8 * 2 ** 30) : undefined);
  }));
