import { api } from "../api/client";

// The page keeps a few small documents of its own (the team repository it
// syncs, the secret names it knows) on the native side. The back end stores
// only the canvas documents "layout" and "chains", so they live as named
// sections of the one "layout" document: a JSON object, one member a section.
export const PAGE_DOC_KEY = "layout";

function parsedObject(text: string | null): Record<string, unknown> {
  if (!text) return {};
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// The section `name` of the stored text, or undefined.
export function sectionOf(text: string | null, name: string): unknown {
  const doc = parsedObject(text);
  return Object.prototype.hasOwnProperty.call(doc, name) ? doc[name] : undefined;
}

// The stored text with the section `name` set to `value`, every other section
// kept. A text that is not a JSON object is started afresh.
export function withSection(text: string | null, name: string, value: unknown): string {
  return JSON.stringify({ ...parsedObject(text), [name]: value });
}

export interface DocStore {
  load(key: string): Promise<string | null>;
  save(key: string, text: string): Promise<unknown>;
}

// Reads and writes sections; writes go one after another, each reading the
// document afresh, so two spaces saving at once both keep their section.
export function pageDocs(store: DocStore) {
  let queue: Promise<unknown> = Promise.resolve();
  return {
    load: async (name: string): Promise<unknown> => sectionOf(await store.load(PAGE_DOC_KEY), name),
    save: (name: string, value: unknown): Promise<void> => {
      const run = queue.then(async () => {
        const text = await store.load(PAGE_DOC_KEY);
        await store.save(PAGE_DOC_KEY, withSection(text, name, value));
      });
      queue = run.catch(() => {});
      return run;
    },
  };
}

export const pageDoc = pageDocs({ load: (k) => api.canvasStateLoad(k), save: (k, t) => api.canvasStateSave(k, t) });
