#pragma once
// Records of the application, system and developer-tool commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/record.hpp"
#include "ipc/states.hpp"

namespace vorn::ipc::records {

// Answer of get_startup_recovery_state.
struct StartupRecoveryState {
  std::string state;  // "clean", "recovered" or "safe_mode"
  std::uint32_t consecutive = 0;

  void write_json(JsonWriter& w) const;
};

enum class PressureLevel { Normal, Elevated, High };

// "Normal", "Elevated" or "High".
const char* pressure_level_name(PressureLevel level);

// Answer of get_system_pressure.
struct SystemPressureSample {
  PressureLevel level = PressureLevel::Normal;
  std::uint64_t available_ram_mb = 0;  // "availableRamMb"
  std::uint64_t total_ram_mb = 0;      // "totalRamMb"
  float cpu_pct = 0.0f;                // "cpuPct", null when not finite
  PressureLevel ram_level = PressureLevel::Normal;  // "ramLevel"

  void write_json(JsonWriter& w) const;
};

// The record of a sample kept in SystemPressureState (the answer of
// get_system_pressure and the payload of "system://pressure").
SystemPressureSample pressure_sample_record(const vorn::SystemPressureSample& sample);

struct ShellResult {
  std::string stdout_text;  // "stdout"
  std::string stderr_text;  // "stderr"
  std::int32_t exit_code = 0;  // "exitCode"

  void write_json(JsonWriter& w) const;
};

struct TestFailure {
  std::string name;
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;

  void write_json(JsonWriter& w) const;
};

struct TestRunResult {
  bool ok = false;
  std::string tool;
  std::uint32_t total = 0;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint64_t duration_ms = 0;  // "durationMs"
  std::vector<TestFailure> failures;
  std::string raw;

  void write_json(JsonWriter& w) const;
};

// Payload of the event "lsp://message".
struct LspMessageEvent {
  std::optional<std::string> method;  // null when the message has none
  std::string params_json;            // the message's "params" as JSON text; empty means null

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
