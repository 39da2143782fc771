import { expect, test } from "vitest";
import { linkTarget } from "./linkTarget";

test.each([
  // href, session folder, where it goes
  ["https://example.invalid/guide", "/work/app", { kind: "web", url: "https://example.invalid/guide" }],
  ["  http://203.0.113.9/x.sh ", "/work/app", { kind: "web", url: "http://203.0.113.9/x.sh" }],
  ["src/main.rs:42:7", "/work/app", { kind: "path", path: "/work/app/src/main.rs", inside: true }],
  ["./notes.txt", "/work/app/", { kind: "path", path: "/work/app/notes.txt", inside: true }],
  ["/work/app/README.md", "/work/app", { kind: "path", path: "/work/app/README.md", inside: true }],
  // Leaving the folder, however it is written.
  ["../other/secrets.env", "/work/app", { kind: "path", path: "/work/other/secrets.env", inside: false }],
  ["src/../../../etc/passwd", "/work/app", { kind: "path", path: "/etc/passwd", inside: false }],
  ["/work/application/x", "/work/app", { kind: "path", path: "/work/application/x", inside: false }],
  ["/etc/hosts:3", "/work/app", { kind: "path", path: "/etc/hosts", inside: false }],
  ["~/.ssh/id_ed25519", "/home/me", { kind: "path", path: "~/.ssh/id_ed25519", inside: false }],
  // Not the lower-case scheme: a path, as open_link takes it.
  ["HTTPS://example.invalid", "/work/app", { kind: "path", path: "/work/app/HTTPS:/example.invalid", inside: true }],
  ["notes.txt", "", { kind: "path", path: "/notes.txt", inside: false }],
])("%s in %s", (href, cwd, want) => {
  expect(linkTarget(href, cwd)).toEqual(want);
});
