import { describe, expect, it } from "vitest";
import { AVATAR_LIMIT, TOO_LARGE, decodedBytes, pictureFromView, pictureUrl, splitPath } from "./person";

const b64 = (n: number) => Buffer.alloc(n, 7).toString("base64");

describe("the person's picture", () => {
  it.each([
    ["iVBORw0KGgoAAAANSUhEUg==", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="],
    ["/9j/4AAQSkZJRg==", "data:image/jpeg;base64,/9j/4AAQSkZJRg=="],
    ["R0lGODlhAQABAA==", "data:image/gif;base64,R0lGODlhAQABAA=="],
    ["UklGRiQAAABXRUJQ", "data:image/webp;base64,UklGRiQAAABXRUJQ"],
    ["PHN2ZyB4bWxucz0i", "data:image/svg+xml;base64,PHN2ZyB4bWxucz0i"],
    [" iVBORw0K\nGgo= ", "data:image/png;base64,iVBORw0KGgo="],
    ["", null],
    [null, null],
    ['"><script>', null],
    ["abc=d", null],
  ])("%j shows as %j", (data, url) => {
    expect(pictureUrl(data)).toBe(url);
  });

  it.each([0, 1, 2, 3, 4, 5, 1000])("counts the decoded bytes of %i bytes", (n) => {
    expect(decodedBytes(b64(n))).toBe(n);
  });

  it.each([
    [{ kind: "image", content: b64(10), size: 10 }, { data: b64(10) }],
    [{ kind: "image", content: b64(AVATAR_LIMIT), size: AVATAR_LIMIT }, { data: b64(AVATAR_LIMIT) }],
    [{ kind: "image", content: b64(AVATAR_LIMIT + 1), size: AVATAR_LIMIT + 1 }, { refused: TOO_LARGE }],
    [{ kind: "too_large", content: "", size: 9_000_000 }, { refused: TOO_LARGE }],
    [{ kind: "missing", content: "", size: 0 }, { refused: "The chosen file is no longer there." }],
    [{ kind: "text", content: "hello", size: 5 }, { refused: "Choose a picture: a PNG, JPEG, GIF or WebP file." }],
    [{ kind: "dir", content: "", size: 0 }, { refused: "Choose a picture: a PNG, JPEG, GIF or WebP file." }],
  ])("a chosen file read as %j", (view, picked) => {
    expect(pictureFromView(view)).toEqual(picked);
  });

  it.each([
    ["/home/p/me.png", { dir: "/home/p", name: "me.png" }],
    ["/me.png", { dir: "/", name: "me.png" }],
    ["me.png", { dir: ".", name: "me.png" }],
  ])("splits %s", (path, parts) => {
    expect(splitPath(path)).toEqual(parts);
  });
});
