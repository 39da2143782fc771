// The one sanitiser for markup written outside the app: agents' answers, doc
// pages, language-server hovers and signatures, drawn diagrams. What comes
// out cannot style anything (no style sheets, no style attributes, none of
// the app's own classes or ids), cannot take input or focus (no forms,
// fields, buttons, dialogs or embedded documents), cannot size or float
// itself (no presentational attributes, no <font>), and loads no media from
// anywhere but data: and blob: (a "cloudmedia:" address is the page's own,
// drawn by its own views, never by outside markup). Links stay, for the view
// that shows them to hand to open_link; nothing here follows them.
import createDOMPurify, { type Config } from "dompurify";

// An instance of its own: hooks added to the shared one would also run
// inside the libraries that use it (the diagram renderer does).
const purify = createDOMPurify(window);

// What the library's own lists would keep and outside markup must not have.
// Only entries that change the outcome stand here: what the library never
// keeps (frames, embedded documents, <link>, <foreignObject>, target=, …) is
// held to that by the sanitiser's tests instead, so a list entry that does
// nothing cannot pass for protection.
export const FORBID_TAGS = [
  "style",
  "form",
  "input",
  "button",
  "textarea",
  "select",
  "option",
  "dialog",
  "optgroup",
  "datalist",
  "fieldset",
  "output",
  "label",
  "template",
  "slot",
  "marquee",
  "font",
  "center",
];

export const FORBID_ATTR = [
  "style",
  "id",
  "name",
  "action",
  "download",
  "tabindex",
  "popover",
  "popovertarget",
  "popovertargetaction",
  "srcset",
  // Presentational attributes size, float and paint a block out of its row.
  "align",
  "valign",
  "bgcolor",
  "border",
  "cellpadding",
  "cellspacing",
  "nowrap",
];

// Sizes that HTML elements and an outer <svg> take; SVG's own shapes keep
// theirs, a drawing is made of them.
const SIZES = ["width", "height"];

// Where a source may point.
const MEDIA = /^(data|blob):/i;
// The classes markup keeps: the language marked writes on a fenced block,
// and the token classes the editor's highlighter writes into a hover's code
// (they colour text and match nothing else).
const KEPT_CLASS = /^(language-[\w+#.-]+|\u037c[0-9a-z]+)$/;
// url(...) anywhere but at an element of the same drawing.
const FOREIGN_URL = /url\(\s*(?!['"]?#)/i;

const SVG = "http://www.w3.org/2000/svg";

let drawing = false;
let appClasses: Set<string> | null = null;

// The classes the app's style sheets style, but for the rules of drawings
// themselves (".diagram …"): read when a drawing is sanitised, as views load
// their sheets when they are first shown.
function classesOfApp(): Set<string> {
  const out = new Set<string>();
  const walk = (rules: CSSRuleList) => {
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule) {
        for (const sel of rule.selectorText.split(",")) {
          if (/^\s*\.diagram\b/.test(sel)) continue;
          for (const m of sel.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) out.add(m[1]!);
        }
      } else if ("cssRules" in rule) walk((rule as CSSGroupingRule).cssRules);
    }
  };
  for (const sheet of Array.from(document.styleSheets)) {
    try {
      walk(sheet.cssRules);
    } catch {
      // A sheet the page may not read holds none of its own rules.
    }
  }
  return out;
}

purify.addHook("afterSanitizeAttributes", (node) => {
  const el = node as Element;
  if (!el.tagName) return;
  const tag = el.tagName.toLowerCase();
  if (tag === "a") el.setAttribute("rel", "noreferrer noopener");
  if (el.namespaceURI !== SVG || (tag === "svg" && el.parentElement?.namespaceURI !== SVG)) {
    for (const attr of SIZES) el.removeAttribute(attr);
    // The outer box of inline SVG is placed by its row, not by itself.
    if (tag === "svg") for (const attr of ["x", "y", "transform"]) el.removeAttribute(attr);
  }
  for (const attr of ["src", "poster", "data"]) {
    const v = el.getAttribute(attr);
    if (v !== null && !MEDIA.test(v.trim())) el.removeAttribute(attr);
  }
  for (const attr of ["href", "xlink:href"]) {
    const v = el.getAttribute(attr);
    if (v === null || tag === "a") continue;
    const t = v.trim();
    // A drawing refers to its own parts; an image in it may only be local data.
    const kept = tag === "image" || tag === "feimage" ? MEDIA.test(t) : t.startsWith("#");
    if (!kept) el.removeAttribute(attr);
  }
  for (const a of Array.from(el.attributes)) {
    if (FOREIGN_URL.test(a.value)) el.removeAttribute(a.name);
  }
  if (drawing) {
    // Inside a drawing classes and ids tie its parts to the diagram's own
    // rules; the drawing's outer box takes neither, so no rule of the app
    // can place it, and no part keeps a class the app styles elsewhere.
    if (tag === "svg" && el.parentElement?.namespaceURI !== SVG) {
      el.removeAttribute("class");
      el.removeAttribute("id");
    }
    const cls = el.getAttribute("class");
    if (cls !== null && appClasses) {
      const kept = cls.split(/\s+/).filter((c) => c && !appClasses!.has(c));
      if (kept.length) el.setAttribute("class", kept.join(" "));
      else el.removeAttribute("class");
    }
  } else {
    const cls = el.getAttribute("class");
    if (cls !== null) {
      const kept = cls.split(/\s+/).filter((c) => KEPT_CLASS.test(c));
      if (kept.length) el.setAttribute("class", kept.join(" "));
      else el.removeAttribute("class");
    }
  }
});

// DOMPurify's own rule for link and source addresses, with blob: for local
// media; which attributes may hold which is decided above.
const URIS = /^(?:(?:(?:f|ht)tps?|mailto|tel|callto|sms|cid|xmpp|matrix|blob):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;

const MARKUP: Config = {
  USE_PROFILES: { html: true, svg: true },
  ALLOWED_URI_REGEXP: URIS,
  FORBID_TAGS,
  FORBID_ATTR,
};

const DRAWING: Config = {
  USE_PROFILES: { svg: true, svgFilters: true },
  ALLOWED_URI_REGEXP: URIS,
  FORBID_TAGS,
  FORBID_ATTR: FORBID_ATTR.filter((a) => a !== "id"),
};

// Outside markup (HTML, possibly with inline SVG) made safe to show.
export function sanitizeMarkup(html: string): string {
  drawing = false;
  return purify.sanitize(html, MARKUP) as string;
}

// A drawing the diagram renderer made from outside text: its parts keep the
// classes and ids its arrows and the app's diagram rules refer to.
export function sanitizeDrawing(svg: string): string {
  drawing = true;
  appClasses = classesOfApp();
  try {
    return purify.sanitize(svg, DRAWING) as string;
  } finally {
    drawing = false;
    appClasses = null;
  }
}
