import { useEffect, useState } from "preact/hooks";
import { api, type FleetOverviewRow } from "../../api/client";
import { useStore } from "../../lib/store";
import { missions, refreshMissions } from "../../missions/missions";
import { formatCost } from "../../missions/model";
import { shell } from "../../shell/state";
import { AgentsList } from "./AgentsList";
import { ActivityFeed, Inbox } from "./Journal";
import { MissionPage, StatusBadge } from "./MissionPage";
import { NewMission } from "./NewMission";

function Fleet() {
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const tick = useStore(missions, (s) => s.journalTick);
  const [row, setRow] = useState<FleetOverviewRow | null>(null);
  useEffect(() => {
    api.fleetOverview().then(
      (rows) => setRow(rows.find((r) => r.project_id === projectId) ?? null),
      () => setRow(null),
    );
  }, [tick, projectId]);
  // The line keeps its height while the figures load, so that the missions
  // below it do not move under the pointer when they arrive.
  return (
    <div class="fleet small" data-testid="fleet">
      {row && (
        <>
          <span>{row.running} running</span>
          <span>{row.review} to review</span>
          <span>{row.done} done</span>
          <span>{row.failed} failed</span>
          <span>{formatCost(row.total_cost_usd)}</span>
        </>
      )}
    </div>
  );
}

export default function AgentsSpace() {
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const order = useStore(missions, (s) => s.order);
  const byId = useStore(missions, (s) => s.byId);
  const [selected, setSelected] = useState<string | null>(null);
  useEffect(() => {
    void refreshMissions().catch(() => {});
  }, []);
  const mine = order.map((id) => byId[id]).filter((m) => m && m.projectId === projectId);
  const shown = selected && byId[selected] ? selected : mine[0]?.id ?? null;
  return (
    <div class="agents-space">
      <div class="agents-left">
        <NewMission onStarted={(id) => setSelected(id)} />
        <div class="missions-list" data-testid="missions-list">
          <div class="panel-header">
            <span>Missions</span>
          </div>
          <Fleet />
          {mine.length === 0 && <div class="muted small">No missions in this project yet.</div>}
          {mine.map((m) => (
            <div key={m.id} class={`mission-row${m.id === shown ? " selected" : ""}`} data-mission={m.id} data-status={m.status} onClick={() => setSelected(m.id)}>
              <StatusBadge status={m.status} />
              <span class="mission-row-task">{m.task}</span>
            </div>
          ))}
        </div>
      </div>
      <div class="agents-center">{shown ? <MissionPage key={shown} id={shown} /> : <div class="muted">Start a mission to see it here.</div>}</div>
      <div class="agents-right">
        <AgentsList />
        <Inbox onOpen={(id) => setSelected(id)} />
        <ActivityFeed />
      </div>
    </div>
  );
}
