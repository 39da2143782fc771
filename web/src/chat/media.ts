// The files a conversation touched, as the preview shows them: which command
// describes a file, what to say in its place when it cannot be shown, and
// the generation each image request carries so a preview closed early drops
// its outstanding requests.

import { invoke } from "../bridge";
import type { MediaExcerpt, MediaInfo } from "../bridge/commands/code";

export interface MediaRef {
  path: string;
  at: number;
  via: "read" | "written" | "result" | "attached" | string;
}

export type { MediaExcerpt, MediaInfo };

const PREVIEW: Record<string, "image" | "svg" | "pdf"> = {
  png: "image",
  jpg: "image",
  jpeg: "image",
  gif: "image",
  webp: "image",
  heic: "image",
  heif: "image",
  svg: "svg",
  pdf: "pdf",
};

// The preview kind by the name's extension, the same reading the native
// side makes: the text after the last "." of the whole path.
export function previewKind(path: string): "image" | "svg" | "pdf" | null {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return null;
  return PREVIEW[path.slice(dot + 1).replace(/[A-Z]/g, (c) => c.toLowerCase())] ?? null;
}

export const nameOf = (path: string) => path.slice(path.lastIndexOf("/") + 1) || path;

export function sizeText(n: number): string {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// What stands in a file's place when its picture cannot be loaded; null
// when it can (a token was issued).
export function infoNotice(info: MediaInfo): string | null {
  if (info.hidden) return info.hidden;
  if (info.missing) return "This file no longer exists.";
  if (info.too_large) return `This file is too large to preview (${sizeText(info.size)}; the limit is ${info.kind === "pdf" ? "200" : "40"} MB).`;
  if (info.note) return info.note;
  if (!info.token) return "This file cannot be previewed.";
  return null;
}

// The same for an excerpt; null when there is text to show.
export function excerptNotice(x: MediaExcerpt): string | null {
  if (x.hidden) return x.hidden;
  if (x.missing) return "This file no longer exists.";
  if (x.too_large) return `This file is too large for an excerpt (${sizeText(x.size)}; files of a host show up to 2 MB).`;
  if (x.binary) return "This file is not text.";
  if (x.text === null) return x.kind === "file" ? "This kind of file has no preview; open it instead." : "This file has no text to show.";
  return null;
}

// Each token's latest generation. A request carries the generation it was
// made under; dropping a preview raises the token's mark above it, so the
// native side answers the outstanding request as outdated and the next
// preview is served again.
const gens = new Map<string, number>();

export function begin(token: string): number {
  const g = (gens.get(token) ?? 0) + 1;
  gens.set(token, g);
  return g;
}

export function drop(token: string, cancel: (token: string, gen: number) => unknown): void {
  const mark = (gens.get(token) ?? 0) + 1;
  gens.set(token, mark);
  cancel(token, mark);
}

export interface UrlOptions {
  thumb?: number;
  page?: number;
  width?: number;
}

export function mediaUrl(token: string, gen: number, o: UrlOptions = {}): string {
  const q = [`g=${gen}`];
  if (o.thumb) q.push(`thumb=${Math.round(o.thumb)}`);
  if (o.page !== undefined) q.push(`page=${o.page}`);
  if (o.width) q.push(`w=${Math.round(o.width)}`);
  return `cloudmedia://media/${token}?${q.join("&")}`;
}

// What a refused request's status says; the body carries the sentence only
// for 422.
export function refusalText(status: number, body: string): string | null {
  if (status === 410) return null;
  if (status === 404) return "This file no longer exists, or is too large to preview.";
  if (status === 403) return "This file is withheld from view.";
  if (status === 422) return body.trim() || "The preview could not be made.";
  return `The preview could not be loaded (status ${status}).`;
}

// A file as the media commands name it: in the session's folder, on its host.
export type MediaWhere = { cwd: string; path: string; session?: string; host?: string };

export const readMediaInfo = (where: MediaWhere) => invoke("media_info", where) as Promise<MediaInfo>;
export const readMediaExcerpt = (where: MediaWhere) => invoke("media_excerpt", where) as Promise<MediaExcerpt>;
export const openMedia = (where: MediaWhere, reveal: boolean) => invoke("media_open", { ...where, reveal });
// Best effort: the request may have been answered already.
export const cancelMedia = (token: string, gen: number) => void invoke("media_cancel", { token, gen }).catch(() => {});
