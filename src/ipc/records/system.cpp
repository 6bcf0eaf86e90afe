/*
 * Writes the answers of the system and developer-tool commands, and converts pressure samples into
 * their record form. A vorn::SystemPressureSample passes through pressure_sample_record, which
 * maps both of its levels with record_level; write_json then turns the levels into text with
 * pressure_level_name. Enum and struct names exist in both namespaces, and unqualified ones here
 * mean the record types.
 */
#include "ipc/records/system.hpp"

namespace vorn::ipc::records {

void StartupRecoveryState::write_json(JsonWriter& w) const {
  w.begin_object().field("state", state).field("consecutive", consecutive).end_object();
}

const char* pressure_level_name(PressureLevel level) {
  switch (level) {
    case PressureLevel::Normal: return "Normal";
    case PressureLevel::Elevated: return "Elevated";
    case PressureLevel::High: return "High";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  // Without a default label, compilers that warn about switches can point out a newly added level.
  return "Normal";
}

namespace {

// Maps by name instead of casting the number, so the two enums need not agree in order or values.
PressureLevel record_level(vorn::PressureLevel level) {
  switch (level) {
    case vorn::PressureLevel::Normal: return PressureLevel::Normal;
    case vorn::PressureLevel::Elevated: return PressureLevel::Elevated;
    case vorn::PressureLevel::High: return PressureLevel::High;
  }
  return PressureLevel::Normal;
}

}  // namespace

SystemPressureSample pressure_sample_record(const vorn::SystemPressureSample& sample) {
  SystemPressureSample out;
  out.level = record_level(sample.level);
  out.available_ram_mb = sample.available_ram_mb;
  out.total_ram_mb = sample.total_ram_mb;
  out.cpu_pct = sample.cpu_pct;
  out.ram_level = record_level(sample.ram_level);
  return out;
}

void SystemPressureSample::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("level", pressure_level_name(level))
      .field("availableRamMb", available_ram_mb)
      .field("totalRamMb", total_ram_mb)
      .field("cpuPct", cpu_pct)
      .field("ramLevel", pressure_level_name(ram_level))
      .end_object();
}

void ShellResult::write_json(JsonWriter& w) const {
  // The members carry a _text suffix because stdout and stderr are macros in the C standard
  // library; the keys need none.
  w.begin_object().field("stdout", stdout_text).field("stderr", stderr_text).field("exitCode", exit_code).end_object();
}

void TestFailure::write_json(JsonWriter& w) const {
  w.begin_object().field("name", name).field("message", message).field("file", file).field("line", line).end_object();
}

void TestRunResult::write_json(JsonWriter& w) const {
  w.begin_object()
      .field("ok", ok)
      .field("tool", tool)
      .field("total", total)
      .field("passed", passed)
      .field("failed", failed)
      .field("durationMs", duration_ms)
      .field("failures", failures)
      .field("raw", raw)
      .end_object();
}

void LspMessageEvent::write_json(JsonWriter& w) const {
  // Here params_json is inserted as ready JSON, not quoted as a string: the text {"a":1} reaches
  // the reader as an object. It must therefore be one well-formed JSON value or empty, or the
  // whole event becomes unreadable.
  w.begin_object().field("method", method).key("params").raw(params_json).end_object();
}

}  // namespace vorn::ipc::records
