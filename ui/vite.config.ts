import { defineConfig } from "vite";
import { resolve } from "node:path";

// The build output is embedded into the program; CMake passes the folder.
const outDir = process.env.VORN_UI_OUT_DIR ? resolve(process.env.VORN_UI_OUT_DIR) : "dist";

export default defineConfig({
  base: "/",
  clearScreen: false,
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2020",
    sourcemap: false,
    assetsInlineLimit: 0,
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
  },
});
