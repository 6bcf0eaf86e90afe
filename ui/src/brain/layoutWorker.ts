// The graph's force layout runs here, off the page's thread, so drawing,
// panning and zooming stay smooth while a large graph settles. The page sends
// the node count and the links; the worker answers with the positions (x, y
// pairs) at most once per frame's worth of steps, and a last time when the
// layout has settled and the simulation stopped.
import { Simulation } from "./layout";

export type ToLayoutWorker = { kind: "start"; run: number; n: number; edges: Uint32Array };
export type FromLayoutWorker = { kind: "positions"; run: number; xy: Float32Array; steps: number; settled: boolean };

let current = 0;

function post(run: number, s: Simulation) {
  const xy = s.positions();
  const m: FromLayoutWorker = { kind: "positions", run, xy, steps: s.steps, settled: s.settled };
  (self as unknown as Worker).postMessage(m, [xy.buffer]);
}

self.onmessage = (e: MessageEvent<ToLayoutWorker>) => {
  const m = e.data;
  const mine = ++current;
  const sim = new Simulation(m.n, m.edges);
  post(m.run, sim);
  // Steps in slices of about a frame, yielding between them so a newer
  // graph is seen.
  const slice = () => {
    if (mine !== current) return;
    sim.run(14);
    post(m.run, sim);
    if (!sim.settled) setTimeout(slice, 0);
  };
  setTimeout(slice, 0);
};
