// The syntax parser runtime and its grammars, each loaded when first needed:
// the runtime with the first file that has a grammar, a grammar with the
// first file of its language.
import { Language, Parser } from "web-tree-sitter";
import runtimeUrl from "web-tree-sitter/tree-sitter.wasm?url";
import { grammarUrl } from "./languages";

let runtime: Promise<void> | null = null;
const grammars = new Map<string, Promise<Language>>();

function initRuntime(): Promise<void> {
  if (!runtime) {
    runtime = Parser.init({ locateFile: () => runtimeUrl }).catch((e) => {
      runtime = null;
      throw e;
    });
  }
  return runtime;
}

export async function loadGrammar(name: string): Promise<Language> {
  await initRuntime();
  let p = grammars.get(name);
  if (!p) {
    p = (async () => {
      const res = await fetch(grammarUrl(name));
      if (!res.ok) throw new Error(`grammar ${name}: HTTP ${res.status}`);
      return Language.load(new Uint8Array(await res.arrayBuffer()));
    })();
    grammars.set(name, p);
    p.catch(() => grammars.delete(name));
  }
  return p;
}

// The grammars loaded so far (for tests and the status line).
export function loadedGrammars(): string[] {
  return [...grammars.keys()];
}

export { Parser };
