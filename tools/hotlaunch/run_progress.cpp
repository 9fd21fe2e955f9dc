#include "tools/hotlaunch/run_progress.h"

#include <cinttypes>
#include <cstdio>

namespace hotlaunch::tools {

std::string ByteSize(int64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  // The next unit from 1000 of the last, so that no figure has four digits before the point.
  if (bytes < 1000)
    std::snprintf(text, sizeof text, "%" PRId64 " B", bytes);
  else if (bytes < 1000 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", b / 1024);
  else if (bytes < int64_t{1000} << 20)
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", b / (1 << 30));
  return text;
}

std::string Duration(int64_t seconds) {
  char text[32];
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%" PRId64 " s", seconds);
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%" PRId64 " min %02" PRId64 " s", seconds / 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min", seconds / 3600,
                  seconds / 60 % 60);
  return text;
}

std::string DownloadMeter::Describe(const update::FilesProgress& progress, Clock::time_point now) {
  if (!progress.fetching) {
    samples_.clear();
    return "";
  }
  // A retried file starts again from its first byte: the rate starts afresh with it.
  if (!samples_.empty() && progress.bytesDone < samples_.back().bytes) samples_.clear();
  // An unpaced host asks every frame: a sample now and then is enough for the rate.
  if (samples_.empty() || now - samples_.back().at >= kSampleEvery)
    samples_.push_back({now, progress.bytesDone});
  while (samples_.size() > 2 && now - samples_[1].at >= kWindow) samples_.pop_front();

  std::string text = "update: " + std::to_string(progress.filesDone) + "/" +
                     std::to_string(progress.filesTotal) + " files, " +
                     ByteSize(progress.bytesDone) + " of " + ByteSize(progress.bytesTotal);
  const std::chrono::duration<double> span = now - samples_.front().at;
  if (span < kMinSpan) return text;
  const double rate =
      static_cast<double>(progress.bytesDone - samples_.front().bytes) / span.count();
  text += ", " + ByteSize(static_cast<int64_t>(rate)) + "/s";
  const int64_t left = progress.bytesTotal - progress.bytesDone;
  if (rate >= 1 && left > 0)
    text += ", " + Duration(static_cast<int64_t>(static_cast<double>(left) / rate + 0.5)) + " left";
  return text;
}

}  // namespace hotlaunch::tools
