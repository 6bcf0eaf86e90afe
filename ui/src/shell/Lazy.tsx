import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { presentError } from "../api/errors";

// A component whose code is loaded on first use (one script per space).
export function lazy<P extends object>(load: () => Promise<{ default: ComponentType<P> }>) {
  let cached: ComponentType<P> | null = null;
  return function Lazy(props: P) {
    const [C, setC] = useState<ComponentType<P> | null>(() => cached);
    const [failed, setFailed] = useState<string | null>(null);
    useEffect(() => {
      if (C) return;
      load().then(
        (m) => {
          cached = m.default;
          setC(() => m.default);
        },
        (e) => setFailed(presentError(e)),
      );
    }, []);
    if (failed) return <div class="error-box">This part of the interface could not be loaded: {failed}</div>;
    if (!C) return <div class="loading">Loading…</div>;
    return <C {...props} />;
  };
}
