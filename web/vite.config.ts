import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

// The page is served from the app's own scheme with a strict policy: no
// inline script, no eval, no remote origin. Output goes where CMake says
// (CORVEX_WEB_OUT), never into the source tree.
export default defineConfig({
  plugins: [solid()],
  base: "./",
  build: {
    outDir: process.env.CORVEX_WEB_OUT ?? "../build/web",
    emptyOutDir: true,
    target: "safari16",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      output: {
        codeSplitting: {
          // Shared editor parts in one chunk; each language mode stays a
          // chunk of its own, loaded with the first file that needs it.
          groups: [
            // The WebGL renderer only for a focused terminal, after xterm itself.
            { name: "webgl", test: /node_modules[\\/]@xterm[\\/]addon-webgl[\\/]/, priority: 2 },
            { name: "xterm", test: /node_modules[\\/]@xterm[\\/]/, priority: 1 },
            {
              name: "codemirror",
              test: /node_modules[\\/](@codemirror[\\/](state|view|language|commands|search|autocomplete|lint|merge)|@lezer[\\/](common|highlight|lr)|style-mod|w3c-keyname|crelt)[\\/]/,
            },
            { name: "markdown", test: /node_modules[\\/](marked|dompurify)[\\/]/ },
          ],
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    // A loaded machine (the whole suite in parallel) makes single tests slow;
    // the limits end only a test that hangs, and few workers keep the load fair.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    maxWorkers: 4,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
