/*
 * Makes the log folder, opens a rotating spdlog file and installs a sink that passes each record
 * on to it. A folder or file that cannot be made returns an error before install is reached, so
 * the previous sink stays in place.
 */
#include "base/log_file.hpp"

#include <atomic>
#include <memory>
#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace vorn::log {

namespace {
std::atomic<unsigned> g_logger_serial{0};
}

Result<void> install_rotating_file_sink(const std::filesystem::path& folder, const std::string& file_name,
                                        std::size_t max_bytes, std::size_t rotated_files_kept) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return errf("cannot create log folder {}: {}", folder.string(), ec.message());
  std::shared_ptr<spdlog::logger> logger;
  try {
    // spdlog counts the rotated files besides the current one, as we do.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / file_name).string(), max_bytes,
                                                                       rotated_files_kept);
    // The serial number gives each logger its own name when the sink is installed more than once.
    logger = std::make_shared<spdlog::logger>("vorn-file-" + std::to_string(g_logger_serial++), sink);
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S]%v");
    logger->set_level(spdlog::level::trace);
    // Trace is the lowest level, so every line is flushed as it is written.
    logger->flush_on(spdlog::level::trace);
  } catch (const std::exception& e) {
    return errf("cannot open log file {}: {}", (folder / file_name).string(), e.what());
  }
  install(
      [logger](const Record& r) {
        try {
          // Everything goes through spdlog's info; the record's real level is part of the text, as
          // the pattern adds only the time.
          logger->info("[{}][{}][{}:{}] {}", r.target, level_name(r.level), r.file, r.line, r.message);
        } catch (...) {
          // A log line that cannot be written is dropped.
        }
      },
      Level::Info);
  return {};
}

}  // namespace vorn::log
