// The answers of the helper services (the runner daemon, the teams server)
// as sentences instead of their JSON. Pure functions.
import { elapsedWords } from "../missions/words";

function record(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

// "authMode" and "data_dir" as "auth mode" and "data dir".
export function keyWords(key: string): string {
  return key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_-]+/g, " ")
    .toLowerCase()
    .trim();
}

function valueWords(v: unknown): string {
  if (v === true) return "yes";
  if (v === false) return "no";
  if (v === null || v === undefined) return "none";
  if (typeof v === "string") return v || "(empty)";
  if (typeof v === "number") return String(v);
  if (Array.isArray(v)) return v.length ? v.map(valueWords).join(", ") : "none";
  const o = record(v)!;
  return Object.entries(o)
    .map(([k, x]) => `${keyWords(k)} ${valueWords(x)}`)
    .join(", ");
}

// What the runner daemon's status says, one sentence a line.
export function runnerWords(status: unknown): string[] {
  const o = record(status);
  if (!o) return [];
  if (o.enabled === false) return ["The runner daemon is turned off on this machine (it starts only when VORN_RUNNER=1 is set)."];
  const port = typeof o.port === "number" ? o.port : null;
  if (o.running !== true)
    return [port === null ? "The runner daemon is not running." : `The runner daemon is not running; it last used port ${port}.`];
  const lines = [`The runner daemon is running on port ${port ?? "?"}.`];
  const h = record(o.health);
  if (h) {
    if (typeof h.pid === "number") lines.push(`Process ${h.pid}.`);
    if (typeof h.uptime === "number") lines.push(`Up for ${elapsedWords(h.uptime * 1000)}.`);
    if (typeof h.missions === "number") lines.push(h.missions === 1 ? "It holds 1 mission." : `It holds ${h.missions} missions.`);
    for (const [k, v] of Object.entries(h)) if (!["pid", "uptime", "missions", "port"].includes(k)) lines.push(`${keyWords(k)}: ${valueWords(v)}.`);
  }
  return lines;
}

const HEALTH_LABELS: Record<string, (v: unknown) => string> = {
  service: (v) => `Service: ${valueWords(v)}.`,
  authMode: (v) => `Sign-in mode: ${valueWords(v)}.`,
  jwtSecret: (v) => (v === true ? "Its token signing secret is set." : v === false ? "Its token signing secret is not set." : `Token signing secret: ${valueWords(v)}.`),
  dataDir: (v) => `It keeps its data in ${valueWords(v)}.`,
};

// What the teams server's health answer says: whether it is up, then its
// details. A text that is not JSON is shown as it came.
export function teamsHealthWords(text: string): { up: boolean | null; lines: string[] } {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return { up: null, lines: text.trim() ? [text.trim()] : ["The teams server answered with nothing."] };
  }
  const o = record(body);
  if (!o) return { up: null, lines: [`The teams server answered: ${valueWords(body)}.`] };
  const status = typeof o.status === "string" ? o.status : null;
  const up = status === null ? null : status.toLowerCase() === "ok";
  const lines = [up ? "The teams server is up." : status === null ? "The teams server answered." : `The teams server reports: ${status}.`];
  for (const [k, v] of Object.entries(o)) {
    if (k === "status") continue;
    lines.push(HEALTH_LABELS[k]?.(v) ?? `${keyWords(k)[0]?.toUpperCase() ?? ""}${keyWords(k).slice(1)}: ${valueWords(v)}.`);
  }
  return { up, lines };
}
