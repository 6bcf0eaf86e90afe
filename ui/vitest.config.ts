import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // Safety nets, not budgets: a test that loads real grammars or lays out a
    // graph may take many times longer on a machine busy with other work.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
