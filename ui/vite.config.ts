import { defineConfig, type Plugin } from "vite";
import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";

// The build output is embedded into the program; CMake passes the folder.
const outDir = process.env.VORN_UI_OUT_DIR ? resolve(process.env.VORN_UI_OUT_DIR) : "dist";

// The editor's grammars (tree-sitter-wasms) go into the bundle as files of
// their own under /tree-sitter-wasms/, fetched when a file of their language
// opens; none of them is part of a script.
function grammars(): Plugin {
  const dir = resolve(__dirname, "node_modules/tree-sitter-wasms/out");
  return {
    name: "vorn-grammars",
    generateBundle() {
      for (const file of readdirSync(dir)) {
        if (!file.endsWith(".wasm")) continue;
        this.emitFile({ type: "asset", fileName: `tree-sitter-wasms/${file}`, source: readFileSync(resolve(dir, file)) });
      }
    },
    configureServer(server) {
      server.middlewares.use("/tree-sitter-wasms/", (req, res, next) => {
        const name = (req.url ?? "").replace(/^\//, "").split("?")[0];
        if (!/^tree-sitter-[a-z_]+\.wasm$/.test(name)) return next();
        res.setHeader("Content-Type", "application/wasm");
        res.end(readFileSync(resolve(dir, name)));
      });
    },
  };
}

export default defineConfig({
  base: "/",
  clearScreen: false,
  plugins: [grammars()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  // The syntax parser's worker is a module worker of its own chunks.
  worker: { format: "es" },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes("node_modules/@codemirror/") || id.includes("node_modules/@lezer/") ||
              id.includes("node_modules/style-mod") || id.includes("node_modules/w3c-keyname") ||
              id.includes("node_modules/crelt"))
            return "vendor-codemirror";
          if (id.includes("node_modules/web-tree-sitter/")) return "web-tree-sitter";
          return undefined;
        },
      },
    },
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
  },
});
