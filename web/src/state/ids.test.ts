// Keys the companion checks for form: the lower-case text form of a UUID.
import { afterEach, describe, expect, it, vi } from "vitest";
import { newUuid } from "./ids";

const FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("new ids", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("are UUIDs with or without the engine's own maker", () => {
    expect(newUuid()).toMatch(FORM);
    const real = globalThis.crypto;
    vi.stubGlobal("crypto", { getRandomValues: (b: Uint8Array) => real.getRandomValues(b) });
    const made = new Set(Array.from({ length: 50 }, () => newUuid()));
    for (const id of made) expect(id).toMatch(FORM);
    expect(made.size).toBe(50);
  });
});
