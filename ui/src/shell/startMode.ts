import type { StartupRecoveryState } from "../api/client";

export function describeStartMode(s: StartupRecoveryState): string {
  switch (s.state) {
    case "clean":
      return "Normal start";
    case "recovered":
      return `Recovered after an unclean exit (${s.consecutive} recent)`;
    case "safe_mode":
      return `Safe mode: background services are held back (${s.consecutive} unclean starts)`;
    default:
      return String((s as { state: unknown }).state);
  }
}
