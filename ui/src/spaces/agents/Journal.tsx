import { useEffect, useState } from "preact/hooks";
import { api, events, type ActivityFeedItem, type AttentionItem } from "../../api/client";
import { useStore } from "../../lib/store";
import { missions } from "../../missions/missions";
import { shell } from "../../shell/state";

function ago(ms: number): string {
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return new Date(ms).toLocaleDateString();
}

// Reads a journal view again whenever missions write to the journal, a
// scheduled run fires, and every 15 s.
function useJournal<T>(read: () => Promise<T>, deps: unknown[]): { value: T | null; error: string | null } {
  const tick = useStore(missions, (s) => s.journalTick);
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [beat, setBeat] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setBeat((b) => b + 1), 15000);
    const off = events.scheduledRun(() => setBeat((b) => b + 1));
    return () => {
      clearInterval(t);
      off();
    };
  }, []);
  useEffect(() => {
    read().then(
      (v) => {
        setValue(v);
        setError(null);
      },
      (e) => setError(String(e)),
    );
  }, [tick, beat, ...deps]);
  return { value, error };
}

export function Inbox({ onOpen }: { onOpen: (missionId: string) => void }) {
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const { value, error } = useJournal<AttentionItem[]>(() => api.attentionInbox(projectId), [projectId]);
  return (
    <div class="inbox" data-testid="inbox">
      <div class="panel-header">
        <span>Needs attention</span>
      </div>
      {error && <div class="error-text small">{error}</div>}
      {value?.length === 0 && <div class="muted small">Nothing waits for you.</div>}
      {value?.map((item) => (
        <div class="inbox-item" data-mission={item.mission_id} onClick={() => onOpen(item.mission_id)}>
          <span class={`badge badge-${item.status}`}>{item.status}</span>
          <span class="inbox-reason">{item.reason}</span>
          <span class="muted small">{missions.get().byId[item.mission_id]?.task ?? item.mission_id}</span>
        </div>
      ))}
    </div>
  );
}

export function ActivityFeed() {
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const { value, error } = useJournal<ActivityFeedItem[]>(() => api.activityFeed(projectId, 40), [projectId]);
  return (
    <div class="feed" data-testid="activity-feed">
      <div class="panel-header">
        <span>Activity</span>
      </div>
      {error && <div class="error-text small">{error}</div>}
      {value?.length === 0 && <div class="muted small">No activity yet.</div>}
      {value?.map((item) => (
        <div class="feed-item" data-type={item.event_type}>
          <span class="feed-type">{item.event_type}</span>
          <span class="muted small">{ago(item.ts_ms)}</span>
          {item.payload_preview && <div class="feed-preview small">{item.payload_preview}</div>}
        </div>
      ))}
    </div>
  );
}
