import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
import type { Plugin } from "vite";

// The first frame's text is in these faces (the Latin ranges). Fetched with
// the page rather than after its first layout, they are ready when the
// workspace first lays out, so it is painted once in its own fonts instead
// of in a fallback and then again.
const FIRST_FRAME_FONTS = [/^assets\/inter-latin-wght-normal-[\w-]+\.woff2$/, /^assets\/jetbrains-mono-latin-wght-normal-[\w-]+\.woff2$/];

function preloadFirstFrameFonts(): Plugin {
  return {
    name: "preload-first-frame-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {}).filter((f) => FIRST_FRAME_FONTS.some((re) => re.test(f)));
        if (files.length !== FIRST_FRAME_FONTS.length)
          throw new Error(`the first frame's fonts were not all found among the built files: ${files.join(", ")}`);
        return files.map((f) => ({
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", crossorigin: "", href: `./${f}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// The page is served from the app's own scheme with a strict policy: no
// inline script, no eval, no remote origin. Output goes where CMake says
// (CORVEX_WEB_OUT), never into the source tree.
export default defineConfig({
  plugins: [solid(), preloadFirstFrameFonts()],
  base: "./",
  resolve: {
    // The headless terminal's package names a module file it does not ship.
    alias: [{ find: /^@xterm\/headless$/, replacement: "@xterm/headless/lib-headless/xterm-headless.mjs" }],
  },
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
            // What a diff needs comes in three chunks, apart from what only
            // the editor uses (commands, search, completion, lint): a view
            // about to show diffs runs them ahead one task each, and no task
            // runs the whole editor at once.
            { name: "cm-state", test: /node_modules[\\/]@codemirror[\\/]state[\\/]/ },
            { name: "cm-view", test: /node_modules[\\/](@codemirror[\\/]view|style-mod|w3c-keyname|crelt)[\\/]/ },
            {
              name: "codemirror",
              test: /node_modules[\\/](@codemirror[\\/](language|merge)|@lezer[\\/](common|highlight|lr))[\\/]/,
            },
            { name: "codemirror-edit", test: /node_modules[\\/]@codemirror[\\/](commands|search|autocomplete|lint)[\\/]/ },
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
    // Each test file in a fresh VM context of a long-lived worker: as isolated
    // as a process per file, without a happy-dom and module graph set up for
    // each (a fifth of the wall time on two cores).
    pool: "vmThreads",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
