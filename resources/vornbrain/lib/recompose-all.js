// recompose-all: everything derived made anew from the notes in one run: the
// search index, _cache/graph.json, the index page and its health tag.
import path from 'node:path';
import { brainDirFrom, cacheDir, withLock } from './brain.js';
import { writeFileAtomic } from './common.js';
import { buildGraph } from './graph.js';
import { withIndex, healthFigures, writeIndexPage, healthMeta } from './upkeep.js';

export function verbRecomposeAll({ flags }) {
  const brain = brainDirFrom(flags);
  const started = Date.now();
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      const notes = index.rebuild();
      const graph = buildGraph(index);
      writeFileAtomic(path.join(cacheDir(brain), 'graph.json'), JSON.stringify(graph));
      const figures = healthFigures(index);
      writeIndexPage(brain, index, healthMeta(figures));
      return JSON.stringify({ notes, edges: graph.edges.length, score: figures.score, ms: Date.now() - started });
    }),
  );
}
