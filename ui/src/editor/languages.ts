// Which grammar of the tree-sitter-wasms package reads a file, by its name.
// The grammar files are served at /tree-sitter-wasms/tree-sitter-<name>.wasm.

const BY_EXTENSION: Record<string, string> = {
  sh: "bash", bash: "bash", zsh: "bash",
  c: "c", h: "c",
  cs: "c_sharp",
  cc: "cpp", cpp: "cpp", cxx: "cpp", hh: "cpp", hpp: "cpp", hxx: "cpp", ipp: "cpp", inl: "cpp",
  css: "css",
  dart: "dart",
  el: "elisp",
  ex: "elixir", exs: "elixir",
  elm: "elm",
  erb: "embedded_template", ejs: "embedded_template",
  go: "go",
  html: "html", htm: "html",
  java: "java",
  js: "javascript", mjs: "javascript", cjs: "javascript", jsx: "javascript",
  json: "json",
  kt: "kotlin", kts: "kotlin",
  lua: "lua",
  m: "objc", mm: "objc",
  ml: "ocaml", mli: "ocaml",
  php: "php",
  py: "python", pyi: "python",
  ql: "ql",
  res: "rescript", resi: "rescript",
  rb: "ruby",
  rs: "rust",
  scala: "scala", sc: "scala",
  sol: "solidity",
  swift: "swift",
  rdl: "systemrdl",
  tla: "tlaplus",
  toml: "toml",
  tsx: "tsx",
  ts: "typescript", mts: "typescript", cts: "typescript",
  vue: "vue",
  yaml: "yaml", yml: "yaml",
  zig: "zig",
};

const BY_NAME: Record<string, string> = {
  Gemfile: "ruby",
  Rakefile: "ruby",
  ".bashrc": "bash",
  ".profile": "bash",
  "Cargo.lock": "toml",
};

export const GRAMMARS = [...new Set(Object.values(BY_EXTENSION))].sort();

export function grammarFor(path: string): string | null {
  const name = path.split("/").pop() ?? path;
  if (BY_NAME[name]) return BY_NAME[name];
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  return BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? null;
}

export function grammarUrl(grammar: string): string {
  return `/tree-sitter-wasms/tree-sitter-${grammar}.wasm`;
}
