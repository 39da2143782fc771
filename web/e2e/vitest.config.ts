// The real-window flows: one file per ctest entry (e2e.<flow>), run in node,
// one at a time within a run; each starts its own X server, bus and app.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    include: ["e2e/flows/**/*.e2e.ts"],
    environment: "node",
    pool: "forks",
    fileParallelism: false,
    testTimeout: 240_000,
    hookTimeout: 120_000,
    // Flows run side by side in separate runs: a shared results file would be
    // read by one run while another writes it.
    cache: false,
  },
});
