// Pure helpers of the Settings space.
import type { DownloadProgress, PressureSample } from "../api/client";

// The share of a download done, 0..100, or null while the total is unknown.
export function progressPercent(p: DownloadProgress | null): number | null {
  if (!p || p.total === null || p.total === undefined || p.total <= 0) return null;
  return Math.max(0, Math.min(100, Math.floor((p.downloaded / p.total) * 100)));
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}

// "Normal · CPU 12% · 3.2 GB of 16.0 GB free".
export function pressureText(p: PressureSample): string {
  // The monitor answers an empty sample until it has read /proc once.
  if (!p.totalRamMb) return "Not sampled yet";
  const cpu = p.cpuPct === null || p.cpuPct === undefined ? "CPU unknown" : `CPU ${Math.round(p.cpuPct)}%`;
  const free = `${formatBytes(p.availableRamMb * 1024 * 1024)} of ${formatBytes(p.totalRamMb * 1024 * 1024)} free`;
  return `${p.level} · ${cpu} · ${free}`;
}

// The words of an argument line: blanks separate, double or single quotes
// keep blanks inside one word, a backslash takes the next character as is.
// Null when a quote is left open.
export function splitArgs(line: string): string[] | null {
  const out: string[] = [];
  let cur = "";
  let have = false;
  let quote: string | null = null;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quote) {
      if (c === quote) quote = null;
      else if (c === "\\" && quote === '"' && i + 1 < line.length) cur += line[++i];
      else cur += c;
      continue;
    }
    if (c === '"' || c === "'") {
      quote = c;
      have = true;
    } else if (c === "\\" && i + 1 < line.length) {
      cur += line[++i];
      have = true;
    } else if (/\s/.test(c)) {
      if (have) out.push(cur);
      cur = "";
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (quote) return null;
  if (have) out.push(cur);
  return out;
}

// A JSON-RPC request line for an MCP server: the method and its params
// (JSON text, empty for none), with the given id. Throws a readable error
// when the params are not a JSON object or array.
export function mcpRequest(id: number, method: string, paramsText: string): string {
  let params: unknown = undefined;
  if (paramsText.trim()) {
    try {
      params = JSON.parse(paramsText);
    } catch (e) {
      throw new Error(`The params are not JSON: ${(e as Error).message}`);
    }
    if (params === null || typeof params !== "object") throw new Error("The params must be a JSON object or array");
  }
  const msg: Record<string, unknown> = { jsonrpc: "2.0", id, method: method.trim() };
  if (params !== undefined) msg.params = params;
  return JSON.stringify(msg);
}

// The secret names the interface remembers: `key` added or removed, sorted,
// without duplicates or blanks.
export function withKey(keys: string[], key: string, present: boolean): string[] {
  const k = key.trim();
  const set = new Set(keys.filter((x) => x.trim() && x !== k));
  if (present && k) set.add(k);
  return [...set].sort();
}

// What to do when the desktop keyring did not answer a secret's read or
// write; null for any other failure.
export function keyringAdvice(error: string): string | null {
  if (!/Couldn't access platform secure storage|Secret Service did not answer|no Secret Service answers/.test(error)) return null;
  return "The desktop keyring did not answer, so nothing was read or saved. Unlock the keyring of your desktop session (or start its service, such as gnome-keyring-daemon or kwalletd), then try again.";
}

// "Saved anthropic_api_key at 14:05."
export function savedWords(key: string, at: Date): string {
  const hh = String(at.getHours()).padStart(2, "0");
  const mm = String(at.getMinutes()).padStart(2, "0");
  return `Saved ${key} at ${hh}:${mm}. The value itself is not shown again.`;
}
