// Colours of the graph's nodes: one colour while the graph is one project's;
// in the merged graph of several projects each project gets its own, in the
// order the projects first appear among the nodes.
import type { Graph } from "./model";

export interface ProjectColour {
  name: string;
  rgba: [number, number, number, number];
  css: string;
}

const ONE: [number, number, number, number] = [115, 180, 255, 230];
const PALETTE: [number, number, number][] = [
  [115, 180, 255],
  [255, 160, 90],
  [120, 210, 140],
  [230, 110, 150],
  [190, 150, 255],
  [240, 210, 90],
  [90, 210, 210],
  [200, 200, 200],
];

export function projectsOf(graph: Graph): ProjectColour[] {
  const seen = new Map<string, ProjectColour>();
  for (const n of graph.nodes) {
    if (!n.project || seen.has(n.project)) continue;
    const [r, g, b] = PALETTE[seen.size % PALETTE.length];
    seen.set(n.project, { name: n.project, rgba: [r, g, b, 230], css: `rgb(${r},${g},${b})` });
  }
  return [...seen.values()];
}

// RGBA bytes, four per node.
export function nodeColours(graph: Graph, projects: ProjectColour[]): Uint8Array {
  const out = new Uint8Array(4 * graph.nodes.length);
  const of = new Map(projects.map((p) => [p.name, p.rgba]));
  for (let i = 0; i < graph.nodes.length; i++) out.set((projects.length > 1 && of.get(graph.nodes[i].project)) || ONE, 4 * i);
  return out;
}
