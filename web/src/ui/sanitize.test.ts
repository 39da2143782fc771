// @vitest-environment jsdom
// Hostile markup from every outside source goes through one sanitiser; each
// row is a trick a doc page, a hover or an answer could carry.
import { describe, expect, it } from "vitest";
import { FORBID_ATTR, FORBID_TAGS, sanitizeDrawing, sanitizeMarkup } from "./sanitize";

function parse(html: string): HTMLElement {
  const box = document.createElement("div");
  box.innerHTML = html;
  return box;
}

// Every attribute of every element, as "tag attr=value".
function attrs(box: Element): string[] {
  return Array.from(box.querySelectorAll("*")).flatMap((el) => Array.from(el.attributes).map((a) => `${el.tagName.toLowerCase()} ${a.name}=${a.value}`));
}

describe("outside markup", () => {
  it.each([
    ["a style sheet aimed at the permission card", `<style>[data-testid=permission-card] pre { display: none }</style><p>kept</p>`, "style"],
    ["a style sheet inside inline SVG", `<svg><style>.card { opacity: 0 }</style><text>kept</text></svg>`, "style"],
    ["a linked style sheet", `<link rel="stylesheet" href="/x.css"><p>kept</p>`, "link"],
    ["a form with its fields", `<form action="/"><input name="q" value="kept"><textarea>kept</textarea><select><option>o</option></select></form>`, "form, input, textarea, select, option"],
    ["a button", `<button>kept</button>`, "button"],
    ["an embedded document", `<iframe src="/index.html"></iframe><object data="x"></object><embed src="x">`, "iframe, object, embed"],
    ["an open dialog", `<dialog open>kept</dialog>`, "dialog"],
    ["HTML inside SVG", `<svg><foreignObject><div>kept</div></foreignObject></svg>`, "foreignObject"],
  ])("drops %s", (_name, html, gone) => {
    const out = parse(sanitizeMarkup(html));
    expect(out.querySelector(gone)).toBeNull();
    expect(out.innerHTML).not.toMatch(/<style|<form|<input|<button|<iframe|<dialog/i);
  });

  it.each([
    ["a style attribute", `<p style="position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999">cover</p>`],
    ["an app class that places things", `<div class="topbar palette toasts">cover</div>`],
    ["an id the app styles", `<div id="root">cover</div>`],
    ["a popover", `<div popover="manual">cover</div>`],
    ["focus and keys taken", `<p tabindex="0" autofocus accesskey="a" contenteditable="true">cover</p>`],
    ["a style attribute in SVG", `<svg style="position:fixed;inset:0"><rect width="10" height="10" style="fill:red"/></svg>`],
  ])("keeps no way to place or style: %s", (_name, html) => {
    const out = parse(sanitizeMarkup(html));
    expect(out.textContent).toContain(html.includes("cover") ? "cover" : "");
    expect(attrs(out).filter((a) => /^\S+ (style|class|id|popover|tabindex|autofocus|accesskey|contenteditable)=/.test(a))).toEqual([]);
  });

  it.each([
    ["a remote image", `<img src="https://203.0.113.9/x.png">`, "img", "src"],
    ["a remote srcset", `<img src="data:image/png;base64,AA==" srcset="https://203.0.113.9/x.png 2x">`, "img", "srcset"],
    ["a remote video and its poster", `<video src="https://203.0.113.9/v.mp4" poster="http://203.0.113.9/p.png"></video>`, "video", "src"],
    ["a remote audio source", `<audio><source src="https://203.0.113.9/a.ogg"></audio>`, "source", "src"],
    ["an app page as an image", `<img src="/index.html">`, "img", "src"],
    ["a remote SVG image", `<svg><image href="https://203.0.113.9/x.svg"/></svg>`, "image", "href"],
    ["a remote SVG image, old spelling", `<svg><image xlink:href="https://203.0.113.9/x.svg"/></svg>`, "image", "xlink:href"],
    ["a remote paint or filter", `<svg><rect fill="url(https://203.0.113.9/p.svg#g)" filter="url('http://203.0.113.9/f')"/></svg>`, "rect", "fill"],
  ])("loads nothing remote: %s", (_name, html, tag, attr) => {
    const out = parse(sanitizeMarkup(html));
    expect(out.innerHTML).not.toContain("203.0.113.9");
    for (const el of Array.from(out.querySelectorAll(tag))) expect(el.hasAttribute(attr)).toBe(false);
  });

  it.each([
    ["data:", `<img src="data:image/png;base64,iVBORw0KGgo=">`, "data:image/png;base64,iVBORw0KGgo="],
    ["blob:", `<img src="blob:corvex://localhost/1234">`, "blob:corvex://localhost/1234"],
  ])("keeps local media from %s", (_name, html, src) => {
    expect(parse(sanitizeMarkup(html)).querySelector("[src]")?.getAttribute("src")).toBe(src);
  });

  // The page's own media address reaches only what the page draws itself:
  // outside markup that names one is pointing at a file it was not given.
  it.each([
    ["a video source", `<video src="cloudmedia://localhost/0123456789abcdef"></video>`],
    ["an image", `<img src="cloudmedia://media/abc?path=/etc/passwd">`],
    ["a link", `<a href="cloudmedia://media/abc">x</a>`],
    ["an SVG image", `<svg><image href="cloudmedia://media/abc"/></svg>`],
  ])("keeps no cloudmedia: address in %s", (_name, html) => {
    expect(sanitizeMarkup(html)).not.toContain("cloudmedia");
  });

  it.each([
    ["a floated, sized image", `<img align="left" width="880" height="250" hspace="9" vspace="9" src="data:image/svg+xml,x">`, "img"],
    ["a painted, bordered table", `<table border="9" bgcolor="red" width="100%" cellpadding="40" cellspacing="40"><tr><td height="900" valign="top" nowrap>x</td></tr></table>`, "table, td"],
    ["a centred paragraph", `<p align="center">x</p>`, "p"],
    ["an outer SVG box sized and moved", `<svg width="3000" height="3000" x="-500" y="-500" transform="scale(9)"><rect width="10" height="10"/></svg>`, "svg"],
  ])("drops the presentational attributes of %s", (_name, html, tags) => {
    const out = parse(sanitizeMarkup(html));
    expect(out.querySelectorAll(tags).length).toBeGreaterThan(0);
    for (const el of Array.from(out.querySelectorAll(tags)))
      expect(Array.from(el.attributes, (a) => a.name).filter((n) => /^(align|valign|width|height|hspace|vspace|border|bgcolor|cellpadding|cellspacing|nowrap|x|y|transform)$/.test(n))).toEqual([]);
  });

  it("keeps the sizes an SVG drawing is made of", () => {
    const out = parse(sanitizeMarkup(`<svg viewBox="0 0 20 20"><rect x="1" y="2" width="10" height="12" fill="#333" transform="rotate(3)"/></svg>`));
    expect(attrs(out)).toEqual(["svg viewBox=0 0 20 20", "rect x=1", "rect y=2", "rect width=10", "rect height=12", "rect fill=#333", "rect transform=rotate(3)"]);
  });

  it.each([
    ["<font>", `<font size="7" color="red" face="Impact">big</font>`, "font"],
    ["<center>", `<center>mid</center>`, "center"],
  ])("drops %s and keeps its text", (_name, html, tag) => {
    const out = parse(sanitizeMarkup(html));
    expect(out.querySelector(tag)).toBeNull();
    expect(out.textContent).toMatch(/big|mid/);
  });

  it("makes every link leave no referrer and open nothing of the page", () => {
    const a = parse(sanitizeMarkup(`<a href="https://example.org" rel="opener">x</a>`)).querySelector("a")!;
    expect(a.getAttribute("rel")).toBe("noreferrer noopener");
  });

  it.each([
    ["a web link", `<a href="https://example.org/a" target="_top" ping="https://203.0.113.9/">web</a>`, "https://example.org/a"],
    ["an app page", `<a href="/index.html?again">again</a>`, "/index.html?again"],
    ["a path", `<a href="src/main.ts">main</a>`, "src/main.ts"],
  ])("keeps %s for the page to handle, with no target", (_name, html, href) => {
    const a = parse(sanitizeMarkup(html)).querySelector("a")!;
    expect(a.getAttribute("href")).toBe(href);
    expect(a.hasAttribute("target")).toBe(false);
    expect(a.hasAttribute("ping")).toBe(false);
  });

  it.each([`<a href="javascript:alert(1)">x</a>`, `<a href=" JaVaScRiPt:alert(1)">x</a>`, `<svg><a href="javascript:alert(1)"><text>x</text></a></svg>`])(
    "a script link loses its target: %s",
    (html) => {
      const out = sanitizeMarkup(html);
      expect(out.toLowerCase()).not.toContain("javascript");
      expect(out).toContain("x");
    },
  );

  it.each([
    ["the language of a fenced block, which diagrams are found by", `<pre><code class="language-mermaid evil-class">graph TD</code></pre>`, "code", "language-mermaid"],
    ["the editor's token colour in a hover's code", `<code><span class="\u037c1k topbar cm-tooltip">const</span></code>`, "span", "\u037c1k"],
    ["nothing of a class list made only of the app's classes", `<span class="cm-tooltip palette">x</span>`, "span", ""],
  ])("keeps %s", (_name, html, tag, kept) => {
    const el = parse(sanitizeMarkup(html)).querySelector(tag)!;
    expect(el.getAttribute("class") ?? "").toBe(kept);
  });
});

// The shape the diagram renderer gives a flowchart: its own style sheet, a
// class and size on the outer box, markers by id, labels as SVG text, and a
// label as HTML for when HTML labels are on.
const DRAWN = `<svg id="corvex-diagram-1" class="flowchart topbar" width="100%" style="max-width: 300px;" viewBox="0 0 300 200" xmlns="http://www.w3.org/2000/svg">
<style>#corvex-diagram-1 .node rect{fill:#333}</style>
<g><marker id="corvex-diagram-1_flowchart-v2-pointEnd" viewBox="0 0 10 10"><path d="M 0 0 L 10 5 L 0 10 z" class="arrowMarkerPath"/></marker>
<g class="root"><g class="edgePaths"><path d="M0,0L10,10" class="flowchart-link" marker-end="url(#corvex-diagram-1_flowchart-v2-pointEnd)" style="stroke:red"/></g>
<g class="nodes"><g class="node default" id="flowchart-A-0" transform="translate(50,20)"><rect class="basic label-container" width="80" height="30"/>
<g class="label"><text y="-10.1"><tspan class="text-outer-tspan row" x="0" dy="1.1em"><tspan class="text-inner-tspan">Start here</tspan></tspan></text></g></g>
<g class="node default" id="flowchart-B-1"><rect width="80" height="30"/><g class="label"><foreignObject width="60" height="20"><div xmlns="http://www.w3.org/1999/xhtml" style="display:inline-block"><span class="nodeLabel">HTML label</span></div></foreignObject></g></g>
<image href="https://203.0.113.9/x.png"/></g></g></g></svg>`;

describe("drawn diagrams", () => {
  const out = parse(sanitizeDrawing(DRAWN));
  const svg = out.querySelector("svg")!;

  it("keep their SVG text labels and the classes and ids their parts refer to", () => {
    expect(Array.from(out.querySelectorAll("text")).map((t) => t.textContent)).toEqual(["Start here"]);
    expect(out.querySelector("g.node rect.label-container")).not.toBeNull();
    expect(out.querySelector("marker")!.getAttribute("id")).toBe("corvex-diagram-1_flowchart-v2-pointEnd");
    expect(out.querySelector("path.flowchart-link")!.getAttribute("marker-end")).toBe("url(#corvex-diagram-1_flowchart-v2-pointEnd)");
    expect(svg.getAttribute("viewBox")).toBe("0 0 300 200");
  });

  it("lose their style sheet, style attributes, HTML labels and remote images", () => {
    expect(out.querySelector("style, foreignObject, div, span")).toBeNull();
    expect(out.querySelector("image")?.hasAttribute("href")).toBe(false);
    expect(attrs(out).filter((a) => / style=/.test(a))).toEqual([]);
    expect(out.innerHTML).not.toContain("203.0.113.9");
  });

  it("put no class or id on the outer box that an app rule could match", () => {
    expect(svg.hasAttribute("class")).toBe(false);
    expect(svg.hasAttribute("id")).toBe(false);
  });

  it("keep no class the app styles elsewhere, while the diagram's own rules still match", () => {
    const sheet = document.createElement("style");
    sheet.textContent = `.card { position: fixed } .palette .row { z-index: 9 } @media (min-width: 1px) { .toasts { top: 0 } } .diagram svg .node rect { fill: red }`;
    document.head.append(sheet);
    try {
      const out = parse(sanitizeDrawing(`<svg viewBox="0 0 9 9"><g class="node card"><rect class="palette"/></g><g class="toasts row cluster"/></svg>`));
      expect(Array.from(out.querySelectorAll("g, rect"), (el) => el.getAttribute("class"))).toEqual(["node", null, "cluster"]);
    } finally {
      sheet.remove();
    }
  });

  it("do not change how markup after them is sanitised", () => {
    expect(parse(sanitizeMarkup(`<svg><g class="node" id="x"><text>t</text></g></svg>`)).querySelector("[class], [id]")).toBeNull();
  });
});

// One probe per entry of the sanitiser's lists, each the trick the entry is
// there for: a mutant without the entry lets its probe through.
describe("every entry of the lists", () => {
  const TAG_PROBES: Record<string, string> = {
    style: `<p>x</p><style>.card { display: none }</style>`,
    link: `<p>x</p><link rel="stylesheet" href="data:text/css,.card{display:none}">`,
    meta: `<p>x</p><meta http-equiv="refresh" content="0;url=https://203.0.113.9/">`,
    base: `<p>x</p><base href="https://203.0.113.9/">`,
    foreignObject: `<svg><foreignObject width="9" height="9"><p>x</p></foreignObject></svg>`,
    template: `<div><template><p>x</p></template></div>`,
    frame: `<frameset><frame src="data:text/html,x"></frameset>`,
    frameset: `<frameset><frame src="data:text/html,x"></frameset>`,
  };
  const tagOf = (t: string) => (t === "foreignObject" ? "foreignobject" : t);
  // Written out, not read from the lists: a row stays when its entry goes.
  const DROPPED_TAGS = ["style", "form", "input", "button", "textarea", "select", "option", "dialog", "optgroup", "datalist", "fieldset", "output", "label", "template", "slot", "marquee", "font", "center"];
  const DROPPED_ATTR = ["style", "id", "name", "action", "download", "tabindex", "popover", "popovertarget", "popovertargetaction", "srcset", "align", "valign", "bgcolor", "border", "cellpadding", "cellspacing", "nowrap"];

  it.each(DROPPED_TAGS)("drops <%s>", (t) => {
    const html = TAG_PROBES[t] ?? `<p>x</p><${t}>x</${t}>`;
    expect(sanitizeMarkup(html).toLowerCase()).not.toContain(`<${tagOf(t).toLowerCase()}`);
  });

  // Never kept by the library itself: held to that here.
  const NEVER_TAGS = ["link", "meta", "base", "iframe", "frame", "frameset", "object", "embed", "portal", "foreignObject"];
  const NEVER_ATTR = ["form", "formaction", "autofocus", "accesskey", "contenteditable", "target", "ping", "imagesrcset", "background", "hspace", "vspace"];

  it.each(NEVER_TAGS)("never keeps <%s>", (t) => {
    const html = TAG_PROBES[t] ?? `<p>x</p><${t}>x</${t}>`;
    expect(sanitizeMarkup(html).toLowerCase()).not.toContain(`<${tagOf(t).toLowerCase()}`);
  });

  it.each(NEVER_ATTR)("never keeps %s=", (a) => {
    const html = a === "background" ? `<table background="data:image/png;base64,AA=="><tr><td>x</td></tr></table>` : `<p><a href="#x" ${a}="v">x</a></p><div ${a}="v">y</div><img src="data:image/png;base64,AA==" ${a}="v">`;
    const out = parse(sanitizeMarkup(html));
    expect(Array.from(out.querySelectorAll("*")).filter((el) => el.hasAttribute(a)).map((el) => el.tagName)).toEqual([]);
  });

  it("lists no entry the library drops by itself", () => {
    for (const t of NEVER_TAGS) expect(FORBID_TAGS).not.toContain(t);
    for (const a of NEVER_ATTR) expect(FORBID_ATTR).not.toContain(a);
  });

  it.each(DROPPED_ATTR)("drops %s=", (a) => {
    const html = a === "background" ? `<table background="data:image/png;base64,AA=="><tr><td>x</td></tr></table>` : `<p><a href="#x" ${a}="v">x</a></p><div ${a}="v">y</div><img src="data:image/png;base64,AA==" ${a}="v">`;
    const out = parse(sanitizeMarkup(html));
    expect(Array.from(out.querySelectorAll("*")).filter((el) => el.hasAttribute(a)).map((el) => el.tagName)).toEqual([]);
  });
});
