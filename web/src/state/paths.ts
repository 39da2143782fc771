// Paths as the views compare them: whether a path is a folder or lies in it.
export function isUnder(path: string, root: string): boolean {
  if (!root) return false;
  const r = root.endsWith("/") ? root.slice(0, -1) : root;
  return path === r || path.startsWith(`${r}/`);
}
