#pragma once
// The journal's records are the command surface's records.
#include "ipc/records/journal.hpp"

namespace vorn::commands::journal {

using ipc::records::ActivityFeedItem;
using ipc::records::AgentStatsRow;
using ipc::records::AttentionItem;
using ipc::records::FleetOverviewRow;
using ipc::records::JournalEventIn;
using ipc::records::JournalEventRow;
using ipc::records::MissionRow;
using ipc::records::RetentionResult;

}  // namespace vorn::commands::journal
