// The person's picture, as the sidebar foot and Settings show it: read
// once with `load_avatar`, replaced or removed with `save_avatar`.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";

// The native side keeps at most this many bytes of picture.
export const AVATAR_LIMIT = 4 * 1024 * 1024;
export const TOO_LARGE = "The picture is larger than 4 MB";

// How many bytes a Base64 text holds once decoded.
export function decodedBytes(b64: string): number {
  const t = b64.replace(/\s+/g, "");
  const pad = t.endsWith("==") ? 2 : t.endsWith("=") ? 1 : 0;
  return Math.floor((t.length * 3) / 4) - pad;
}

// The picture as an address an <img> can show. The type comes from the
// bytes themselves: the file is kept as "avatar.png" whatever it holds.
// Anything that is not Base64 shows nothing rather than a broken image.
export function pictureUrl(b64: string | null | undefined): string | null {
  const t = (b64 ?? "").replace(/\s+/g, "");
  if (!t || !/^[A-Za-z0-9+/]+={0,2}$/.test(t)) return null;
  const mime = t.startsWith("/9j/")
    ? "image/jpeg"
    : t.startsWith("R0lGOD")
      ? "image/gif"
      : t.startsWith("UklGR")
        ? "image/webp"
        : t.startsWith("PHN2Zy") || t.startsWith("PD94bWwg")
          ? "image/svg+xml"
          : "image/png";
  return `data:${mime};base64,${t}`;
}

// A chosen file as the file viewer read it: the Base64 to save, or the
// sentence for why it cannot be the picture.
export type Picked = { data: string } | { refused: string };
export function pictureFromView(view: { kind: string; content: string; size: number }): Picked {
  switch (view.kind) {
    case "image":
      return decodedBytes(view.content) > AVATAR_LIMIT ? { refused: TOO_LARGE } : { data: view.content };
    case "too_large":
      return view.size > AVATAR_LIMIT ? { refused: TOO_LARGE } : { refused: "The picture could not be read." };
    case "missing":
      return { refused: "The chosen file is no longer there." };
    default:
      return { refused: "Choose a picture: a PNG, JPEG, GIF or WebP file." };
  }
}

// A path as the folder it is in and its own name.
export function splitPath(path: string): { dir: string; name: string } {
  const at = path.lastIndexOf("/");
  if (at < 0) return { dir: ".", name: path };
  return { dir: at === 0 ? "/" : path.slice(0, at), name: path.slice(at + 1) };
}

const [avatar, setAvatar] = createSignal<string | null>(null);
let asked: Promise<void> | null = null;

// The picture's address, read from the native side at its first use.
export function avatarUrl(): string | null {
  asked ??= invoke("load_avatar").then(
    (b64) => void setAvatar(pictureUrl(b64)),
    () => void setAvatar(null),
  );
  return avatar();
}

// Saves a picture (Base64) or, with null, removes it; what is shown follows
// only once the native side has kept it.
export async function saveAvatar(data: string | null): Promise<void> {
  await invoke("save_avatar", data === null ? {} : { data });
  asked ??= Promise.resolve();
  setAvatar(data === null ? null : pictureUrl(data));
}
