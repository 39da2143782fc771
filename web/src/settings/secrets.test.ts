import { describe, expect, it } from "vitest";
import type { SecretSources } from "../bridge/commands/access";
import { forgetKept, keptSecrets } from "./secrets";

// A grants file and an items file as the native side reads them.
function store(grants: Record<string, Record<string, SecretSources["grant"]>>, items: Record<string, string[]>, failing: string[] = []) {
  const calls: string[] = [];
  const sources = async (project: string, name: string): Promise<SecretSources> => {
    calls.push(`${project}:${name}`);
    if (failing.includes(project)) throw new Error("The blocking task failed.");
    return { op: false, keychain: true, vault: "keyring", items: items[project] ?? [], grant: grants[project]?.[name] ?? null, setup: "", ttl: 300 };
  };
  const forget = async (project: string, name: string) => {
    if (grants[project]) delete grants[project][name];
  };
  return { sources, forget, calls };
}

describe("the kept secrets", () => {
  it("lists each name with a kept source, from items and from names already asked for", async () => {
    const s = store(
      {
        "/p/api": { TOKEN: { source: "keychain", item: "TOKEN" }, DB_URL: { source: "op", reference: "op://v/db/url" } },
        "/p/web": {},
      },
      { "/p/api": ["TOKEN", "UNUSED"], "/p/web": ["KEY"] },
    );
    const got = await keptSecrets(["/p/api", " /p/web ", "/p/api"], s.sources, [{ project: "/p/api", name: "DB_URL" }]);
    expect(got).toEqual([
      { project: "/p/api", name: "DB_URL", source: "1Password, op://v/db/url" },
      { project: "/p/api", name: "TOKEN", source: "the keyring item TOKEN" },
    ]);
  });

  it("skips a project whose reading fails and keeps the others", async () => {
    const s = store({ "/ok": { A: { source: "keychain", item: "A" } } }, { "/ok": ["A"], "/bad": ["B"] }, ["/bad"]);
    expect(await keptSecrets(["/bad", "/ok"], s.sources)).toEqual([{ project: "/ok", name: "A", source: "the keyring item A" }]);
  });

  it("says a forgotten name is no longer kept only once it reads back as gone", async () => {
    const s = store({ "/p": { A: { source: "keychain", item: "A" } } }, { "/p": ["A"] });
    const kept = { project: "/p", name: "A", source: "the keyring item A" };
    expect(await forgetKept(kept, s.forget, s.sources)).toBe("A is no longer kept for /p.");
    // A forget that leaves the source in place is not called done.
    const stuck = store({ "/p": { A: { source: "keychain", item: "A" } } }, { "/p": ["A"] });
    expect(await forgetKept(kept, async () => null, stuck.sources)).toBe("A is still kept for /p.");
  });

  it("passes a refusal of the forget on", async () => {
    const s = store({}, {});
    await expect(forgetKept({ project: "/p", name: "1A", source: "" }, async () => Promise.reject(new Error("Not a secret name.")), s.sources)).rejects.toThrow("Not a secret name.");
  });
});
