// health-score: the brain's health figures, written as the health tag of
// _index.html and printed.
import { brainDirFrom, withLock } from './brain.js';
import { withIndex, healthFigures, writeHealthTag } from './upkeep.js';

export function verbHealthScore({ flags }) {
  const brain = brainDirFrom(flags);
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const figures = healthFigures(index);
      writeHealthTag(brain, index, figures);
      return JSON.stringify(figures);
    }),
  );
}
