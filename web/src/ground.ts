// The answer to the window's ground, asked by public/assets/ground.js before the
// workspace's modules load (a page without that script asks here).
import { invoke } from "./bridge";

export type Ground = { resolved: null } | { rejected: string };

declare global {
  interface Window {
    corvexGround?: Promise<Ground>;
  }
}

export function groundAnswer(): Promise<Ground> {
  if (window.corvexGround) return window.corvexGround;
  const light = window.matchMedia("(prefers-color-scheme: light)").matches;
  return invoke("window_ground", { light }).then(
    (value) => ({ resolved: value }),
    (error: unknown) => ({ rejected: error instanceof Error ? error.message : String(error) }),
  );
}
