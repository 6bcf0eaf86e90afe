import { useEffect, useState } from "preact/hooks";
import { api, events, type ActivityFeedItem, type AttentionItem } from "../../api/client";
import { presentError } from "../../api/errors";
import { useStore } from "../../lib/store";
import { missions } from "../../missions/missions";
import { shell } from "../../shell/state";
import { eventDetail, eventWords, statusWords } from "../../missions/words";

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
      (e) => setError(presentError(e)),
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
          <span class={`badge badge-${item.status}`}>{statusWords(item.status)}</span>
          <span class="inbox-reason">{item.reason}</span>
          <span class="muted small">{missions.get().byId[item.mission_id]?.task ?? item.mission_id}</span>
        </div>
      ))}
    </div>
  );
}

// The journal's latest events, each with the mission it belongs to (by its
// task), in words; one mission's alone when the user picks it.
export function ActivityFeed() {
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const byId = useStore(missions, (s) => s.byId);
  const [only, setOnly] = useState("");
  const { value, error } = useJournal<ActivityFeedItem[]>(() => api.activityFeed(projectId, 40), [projectId]);
  const title = (id: string | null) => (id ? byId[id]?.task || "an earlier mission" : null);
  const shown = value?.filter((item) => !only || item.mission_id === only) ?? null;
  const choices = [...new Set((value ?? []).map((i) => i.mission_id).filter((id): id is string => !!id))];
  if (only && !choices.includes(only)) choices.push(only);
  return (
    <div class="feed" data-testid="activity-feed">
      <div class="panel-header">
        <span>Activity</span>
        <select
          class="feed-filter"
          data-testid="feed-filter"
          value={only}
          title="Show the events of one mission"
          onChange={(e) => setOnly((e.target as HTMLSelectElement).value)}
        >
          <option value="">All missions</option>
          {choices.map((id) => (
            <option value={id}>{title(id)}</option>
          ))}
        </select>
      </div>
      {error && <div class="error-text small">{error}</div>}
      {shown?.length === 0 && <div class="muted small">No activity yet.</div>}
      {shown?.map((item) => {
        const detail = eventDetail(item.event_type, item.payload_preview, item.mission_id ? byId[item.mission_id]?.worktreePath ?? null : null);
        const mission = title(item.mission_id);
        return (
          <div class="feed-item" data-type={item.event_type} data-mission={item.mission_id ?? ""} key={item.seq}>
            <span class="feed-type">{eventWords(item.event_type)}</span>
            <span class="muted small">{ago(item.ts_ms)}</span>
            {mission && <div class="feed-mission small">{mission}</div>}
            {detail && <div class="feed-preview small">{detail}</div>}
          </div>
        );
      })}
    </div>
  );
}
