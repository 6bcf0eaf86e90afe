// build-index: the brain's index page _index.html (every note by group,
// linked to its file) made anew from the notes; a health tag already on the
// page is kept.
import { brainDirFrom, withLock } from './brain.js';
import { withIndex, writeIndexPage, INDEX_PAGE } from './upkeep.js';

export function verbBuildIndex({ flags }) {
  const brain = brainDirFrom(flags);
  return withLock(brain, () =>
    withIndex(brain, (index) => {
      index.sync();
      const notes = writeIndexPage(brain, index);
      return JSON.stringify({ notes, page: INDEX_PAGE });
    }),
  );
}
