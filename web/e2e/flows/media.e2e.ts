// A conversation's pictures and pages in the real window: an image the agent
// read is previewed through the media scheme, a secret-named one is shown as
// withheld, a PDF as what this build can show of it, a text file it wrote as
// its head, and a page the agent answered with is shown in its frame and
// saved to a file.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { newSession } from "../harness/page";

const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

const ID = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// A small true-colour PNG: a diagonal gradient, so a wrong or blank picture
// shows in the screenshot.
function png(width: number, height: number): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff]! ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      rows[at] = Math.round((255 * x) / width);
      rows[at + 1] = Math.round((255 * y) / height);
      rows[at + 2] = 160;
    }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

const BOARD = "<!doctype html>\n<html><body><p>Board of the week</p></body></html>";
const PAGE = "<!doctype html>\n<html><head><title>Build report</title></head><body><h1>Builds</h1><p>All green.</p></body></html>";

function transcript(dir: string): string {
  const read = (id: string, file: string) => ({ type: "tool_use", id, name: "Read", input: { file_path: join(dir, file) } });
  const result = (id: string) => ({ type: "tool_result", tool_use_id: id, content: "read" });
  const lines = [
    { type: "user", uuid: "u1", timestamp: "2026-12-19T08:00:00Z", message: { role: "user", content: "Look at the chart and write a report page" } },
    { type: "assistant", uuid: "a1", timestamp: "2026-12-19T08:00:02Z", message: { model: "claude-x", content: [read("t1", "chart.png"), read("t2", ".env.png"), read("t4", "plan.pdf"), { type: "tool_use", id: "t3", name: "Write", input: { file_path: join(dir, "notes.md"), content: "# Notes" } }, { type: "tool_use", id: "t5", name: "Write", input: { file_path: join(dir, "board.html"), content: BOARD } }] } },
    { type: "user", uuid: "u2", timestamp: "2026-12-19T08:00:03Z", message: { role: "user", content: [result("t1"), result("t2"), result("t3"), result("t4"), result("t5")] } },
    { type: "assistant", uuid: "a2", timestamp: "2026-12-19T08:00:04Z", message: { model: "claude-x", content: [{ type: "text", text: "Here is the page:\n\n```html\n" + PAGE + "\n```\n\nThat is all." }] } },
  ];
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

test("a conversation previews its pictures, withholds a secret one and shows and saves a page", () =>
  withApp({ name: "media", fakes: ["claude", "cor-vex"], env: { SHELL: "/bin/bash" } }, async (app) => {
    const dir = join(app.home, "work");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "chart.png"), png(240, 160));
    writeFileSync(join(dir, ".env.png"), png(8, 8));
    writeFileSync(join(dir, "notes.md"), "# Notes\nfirst\nsecond\n");
    writeFileSync(join(dir, "board.html"), BOARD);
    writeFileSync(join(dir, "plan.pdf"), "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    mkdirSync(join(app.home, ".claude", "projects", "elsewhere"), { recursive: true });
    writeFileSync(join(app.home, ".claude", "projects", "elsewhere", `${ID}.jsonl`), transcript(dir));
    writeFileSync(join(app.root, "claude-scenario.json"), JSON.stringify({ stream: { steps: [] } }));

    await newSession(app, { agent: "Claude Code", folder: dir, shownAs: "chat", resume: ID });
    await app.waitForText("[data-testid=chat-answer]", "That is all.");

    // The image, loaded through the media scheme and drawn at its size.
    await app.click("button[aria-pressed]");
    await app.click("[data-testid=chat-side] [role=tab]:nth-child(3)");
    await app.waitForText("[data-testid=chat-side] [role=tab][aria-selected=true]", "Media");
    await app.waitForText("[data-testid=media]", "chart.png");
    // The panel stands beside the conversation, not under it.
    const beside = await app.execute<boolean>(
      `const side = document.querySelector("[data-testid=chat-side]").getBoundingClientRect();
       const col = document.querySelector(".chat-col").getBoundingClientRect();
       return side.left >= col.right - 1 && side.top < col.bottom && side.height > col.height / 2;`,
    );
    expect(beside).toBe(true);
    await app.click("[data-testid=media] li[data-path$='/chart.png'] .media-row button");
    const drawn = await app.waitFor("the picture to be drawn", () =>
      app.execute(
        `const i = document.querySelector("[data-testid=media-preview] img");
         return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight, i.getAttribute('src')] : null;`,
      ),
    );
    expect(drawn).toEqual([240, 160, expect.stringMatching(/^cloudmedia:\/\/media\/[0-9a-f]{32}\?g=\d+&thumb=640$/)]);
    await painted(app);
    await app.screenshot("image");

    // A secret-named picture is withheld: its place says so and nothing is loaded.
    await app.click("[data-testid=media] li[data-path$='/.env.png'] .media-row button");
    await app.waitForText("[data-testid=media-notice]", "Secret files stay out of view.");
    expect(await app.execute(`return document.querySelectorAll("[data-testid=media-preview] img").length`)).toBe(0);

    // A PDF whose pages this build does not draw says so in its place, and
    // offers to open it.
    await app.click("[data-testid=media] li[data-path$='/plan.pdf'] .media-row button");
    await app.waitForText("[data-testid=media-notice]", "Pages show on macOS only — open the PDF instead.");
    expect(await app.texts("[data-testid=media-preview] .media-actions button")).toEqual(["Open", "Show in folder", "Close"]);

    // A text file it wrote shows its head.
    await app.click("[data-testid=media] li[data-path$='/notes.md'] .media-row button");
    await app.waitForText(".media-excerpt pre", "# Notes\nfirst\nsecond");

    // A page the agent wrote is viewed as a page, in the same kind of frame.
    await app.click("[data-testid=chat-side] [role=tab]:nth-child(1)");
    await app.waitForText("[data-testid=chat-side] [role=tab][aria-selected=true]", "Files");
    await app.waitForText("[data-testid=artifacts]", "board.html");
    await app.execute(
      `const row = Array.from(document.querySelectorAll("[data-testid=artifacts] li")).find((li) => li.textContent.includes("board.html"));
       row.querySelector("button").click();`,
    );
    await app.waitForElement(".side-view [data-testid=answer-frame]");
    expect(await app.execute(`return document.querySelector(".side-view [data-testid=answer-frame]").srcdoc`)).toBe(BOARD);

    // The page of the answer, in its frame, then saved beside the work.
    await app.click("[data-testid=answer-page] .answer-page-head button");
    await app.waitForElement("[data-testid=answer-frame]");
    const framed = await app.execute(
      `const f = document.querySelector("[data-testid=answer-frame]"); return [f.getAttribute("sandbox"), f.srcdoc.includes("All green.")];`,
    );
    expect(framed).toEqual(["", true]);
    await painted(app);
    await app.screenshot("answer-page");
    await app.click("[data-testid=answer-page] .answer-page-head button:nth-of-type(2)");
    await app.waitForElement("[data-testid=answer-page] input[aria-label='Save as']");
    expect(await app.execute(`return document.querySelector("[data-testid=answer-page] input[aria-label='Save as']").value`)).toBe(join(dir, "build-report.html"));
    // Enter in the field: a click would land where the chat had scrolled to a moment before.
    await app.type("[data-testid=answer-page] input[aria-label='Save as']", Key.Enter);
    await app.waitForText("[data-testid=answer-page] [role=status]", `Saved to ${join(dir, "build-report.html")}.`);
    expect(readFileSync(join(dir, "build-report.html"), "utf8")).toBe(PAGE);

    // A name the native side refuses is said where the page is.
    await app.click("[data-testid=answer-page] .answer-page-head button:nth-of-type(2)");
    await app.waitForElement("[data-testid=answer-page] input[aria-label='Save as']");
    await app.execute(
      `const i = document.querySelector("[data-testid=answer-page] input[aria-label='Save as']");
       i.value = ${JSON.stringify(join(dir, "report.txt"))}; i.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    await app.type("[data-testid=answer-page] input[aria-label='Save as']", Key.Enter);
    await app.waitForText("[data-testid=answer-page] [role=alert]", "The page can only be saved as an .html file.");
    expect(existsSync(join(dir, "report.txt"))).toBe(false);
  }));
