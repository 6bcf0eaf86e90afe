import { useEffect, useRef, useState } from "preact/hooks";

// A small observable value: the interface's state lives in a few of these.
export class Store<T extends object> {
  private state: T;
  private listeners = new Set<(s: T) => void>();

  constructor(initial: T) {
    this.state = initial;
  }

  get(): T {
    return this.state;
  }

  set(patch: Partial<T> | ((s: T) => Partial<T>)): void {
    const p = typeof patch === "function" ? patch(this.state) : patch;
    this.state = { ...this.state, ...p };
    for (const l of [...this.listeners]) l(this.state);
  }

  subscribe(fn: (s: T) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
  return false;
}

// The part of a store's state that `select` picks; re-renders when it changes.
export function useStore<T extends object, S>(store: Store<T>, select: (s: T) => S): S {
  const [value, setValue] = useState(() => select(store.get()));
  const selectRef = useRef(select);
  selectRef.current = select;
  useEffect(() => {
    let last = selectRef.current(store.get());
    setValue(() => last);
    return store.subscribe((s) => {
      const next = selectRef.current(s);
      if (!shallowEqual(next, last)) {
        last = next;
        setValue(() => next);
      }
    });
  }, [store]);
  return value;
}
