#pragma once
// The telemetry table of `hotlaunch serve`, kept bounded under a flood of reports. One
// thread writes: reports that arrive together are committed in one transaction (a flood
// costs one disk flush per batch, not per report), a report is answered once its batch is
// committed (nothing answered "ok" is lost), the queue of reports waiting is short (past it
// a report is refused at once rather than holding its connection), and the table holds at
// most a set number of events (past it reports are refused and the table kept as it is).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/hotlaunch/funnel.h"

struct sqlite3;

namespace hotlaunch::tools {

struct TelemetryEvent {
  int64_t step = 0;
  std::string device, channel, receivedAt, raw;
};

class TelemetryStore {
 public:
  static constexpr int64_t kDefaultMaxEvents = 1'000'000;
  // Reports waiting for the writer at most; and at most this many in one transaction.
  static constexpr size_t kMaxWaiting = 4096;
  static constexpr size_t kBatch = 1024;

  // std::runtime_error naming the file when it cannot be opened as a telemetry table.
  TelemetryStore(const std::string& file, int64_t maxEvents);
  ~TelemetryStore();
  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;

  enum class Outcome { Stored, Full, Busy, Failed };
  // Waits until the event is committed (or refused); `why` says why it was not stored.
  Outcome Add(TelemetryEvent event, std::string& why);

  // The funnel of the table as it is now. Requests that arrive while the table is being
  // read wait for the next reading and share it, so a client asking in a loop keeps at most
  // one reading busy at a time.
  std::vector<FunnelRow> Funnel();
  int64_t Events();

  // For each step id, how many distinct devices reached it, from an open table.
  static std::vector<FunnelRow> ReadFunnel(sqlite3* db, const std::string& file);

 private:
  struct Waiting {
    TelemetryEvent event;
    bool done = false;
    Outcome outcome = Outcome::Failed;
    std::string why;
  };
  void Write();

  const std::string file_;
  const int64_t maxEvents_;
  sqlite3* db_ = nullptr;
  std::mutex dbMutex_;  // the connection: the writer and the funnel's reads
  int64_t events_ = 0;  // rows in the table, under mutex_

  std::mutex mutex_;
  std::condition_variable work_, committed_;
  std::deque<std::shared_ptr<Waiting>> queue_;
  bool stopping_ = false;
  std::thread writer_;

  std::mutex funnelMutex_;
  std::vector<FunnelRow> funnel_;
  std::atomic<uint64_t> funnelAsked_{0};  // requests for the funnel so far
  uint64_t funnelCovers_ = 0;             // the last reading began after this many had arrived
};

}  // namespace hotlaunch::tools
