// The one sanitiser for markup written outside the app: agents' answers, doc
// pages, language-server hovers and signatures, drawn diagrams. What comes
// out cannot style anything (no style sheets, no style attributes, none of
// the app's own classes or ids), cannot take input or focus (no forms,
// fields, buttons, dialogs or embedded documents), and loads no media from
// anywhere but data:, blob: and cloudmedia:. Links stay, for the view that
// shows them to hand to open_link; nothing here follows them.
import createDOMPurify, { type Config } from "dompurify";

// An instance of its own: hooks added to the shared one would also run
// inside the libraries that use it (the diagram renderer does).
const purify = createDOMPurify(window);

const FORBID_TAGS = [
  "style",
  "link",
  "meta",
  "base",
  "form",
  "input",
  "button",
  "textarea",
  "select",
  "option",
  "optgroup",
  "datalist",
  "fieldset",
  "output",
  "label",
  "dialog",
  "iframe",
  "frame",
  "frameset",
  "object",
  "embed",
  "portal",
  "template",
  "slot",
  "marquee",
  "foreignObject",
];

const FORBID_ATTR = [
  "style",
  "id",
  "name",
  "form",
  "formaction",
  "action",
  "autofocus",
  "tabindex",
  "accesskey",
  "contenteditable",
  "popover",
  "popovertarget",
  "popovertargetaction",
  "target",
  "ping",
  "download",
  "srcset",
  "imagesrcset",
  "background",
];

// Where a source may point.
const MEDIA = /^(data|blob|cloudmedia):/i;
// The classes markup keeps: the language marked writes on a fenced block,
// and the token classes the editor's highlighter writes into a hover's code
// (they colour text and match nothing else).
const KEPT_CLASS = /^(language-[\w+#.-]+|\u037c[0-9a-z]+)$/;
// url(...) anywhere but at an element of the same drawing.
const FOREIGN_URL = /url\(\s*(?!['"]?#)/i;

const SVG = "http://www.w3.org/2000/svg";

let drawing = false;

purify.addHook("afterSanitizeAttributes", (node) => {
  const el = node as Element;
  if (!el.tagName) return;
  const tag = el.tagName.toLowerCase();
  if (tag === "a") el.setAttribute("rel", "noreferrer noopener");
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
    // can place it.
    if (tag === "svg" && el.parentElement?.namespaceURI !== SVG) {
      el.removeAttribute("class");
      el.removeAttribute("id");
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

// DOMPurify's own rule for link and source addresses, with the two local
// schemes media comes by; which attributes may hold which is decided above.
const URIS = /^(?:(?:(?:f|ht)tps?|mailto|tel|callto|sms|cid|xmpp|matrix|blob|cloudmedia):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;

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
  try {
    return purify.sanitize(svg, DRAWING) as string;
  } finally {
    drawing = false;
  }
}
