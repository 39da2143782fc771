// The benchmarks: real-window runs that print their figures beside their
// floor measured in the same run. Not tests: a run fails only when it could
// not measure; scripts/bench_check holds the records to their budgets. They
// are run by hand (npx vitest run --config bench/vitest.config.ts).
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    pool: "forks",
    fileParallelism: false,
    testTimeout: 900_000,
    hookTimeout: 120_000,
  },
});
