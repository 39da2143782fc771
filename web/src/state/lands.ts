// The changes the person asked Landing to land, from whichever view asked:
// the Landing view follows each to its end. Kept across starts.
import { createSignal } from "solid-js";
import type { LandState } from "../bridge/commands/landing";

export type Where = { project: string; state: LandState; position: number | null; reason: string | null; since: string | null; title?: string };
// `ref` is the request as its forge writes it, `session` the name of the
// session whose branch it lands (a name such as "#41 parser" ties it to a task).
export type Followed = { number: number; project: string | null; task: string | null; asked: Where | null; ref?: string; session?: string };

const KEY = "corvex.landing.followed";
const MAX = 50;

function load(): Followed[] {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "[]") as unknown;
    return Array.isArray(v) ? (v as Followed[]).filter((f) => typeof f?.number === "number").slice(0, MAX) : [];
  } catch {
    return [];
  }
}

const [followed, setFollowed] = createSignal<Followed[]>(load());
export { followed };

function keep(list: Followed[]): void {
  setFollowed(list.slice(0, MAX));
  localStorage.setItem(KEY, JSON.stringify(list.slice(0, MAX)));
}

// Follows a change, newest first; following it again moves it to the top.
export function follow(f: Followed): void {
  keep([f, ...followed().filter((x) => !(x.number === f.number && x.project === f.project))]);
}

export function unfollow(f: Followed): void {
  keep(followed().filter((x) => !(x.number === f.number && x.project === f.project)));
}

// A task name Landing accepts for a request's land: letters, digits, ".", "_", "-".
export function taskName(text: string): string {
  return text.trim().replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 100);
}

// What the Landing host says of a followed task's land, kept for when the
// status does not list the change yet.
export function learned(task: string, number: number, where: Where): void {
  const list = followed();
  if (!list.some((f) => f.task === task && f.number === number)) return;
  keep(list.map((f) => (f.task === task && f.number === number ? { ...f, project: f.project ?? where.project, asked: { ...where, title: where.title ?? f.asked?.title } } : f)));
}

// Where a followed change ended, as the queue said it, so that other views
// (the token account's merged tasks) read its end here.
export function ended(f: Followed, where: Where): void {
  if (f.asked?.state === where.state && f.asked.project === where.project) return;
  keep(followed().map((x) => (x.number === f.number && x.project === f.project ? { ...x, project: x.project ?? where.project, asked: { ...where, title: where.title ?? x.asked?.title } } : x)));
}

// The Landing project a repository or folder is in: the one named like its
// last path part (letter case aside), else the only project Landing serves.
// Hotspot hints need it named.
export function landingProject(repoOrFolder: string, projects: readonly { name: string }[]): string | null {
  const last = repoOrFolder.replace(/\.git$/, "").split("/").filter(Boolean).pop()?.toLowerCase() ?? "";
  const named = projects.find((p) => p.name.toLowerCase() === last);
  if (named) return named.name;
  return projects.length === 1 ? projects[0]!.name : null;
}
