#pragma once
// The telemetry database of `hotlaunch serve` (SQLite, or PostgreSQL for several servers),
// kept bounded under a flood of reports. One thread writes: reports that arrive together
// are committed in one transaction (a flood costs one disk flush per batch, not per
// report), a report is answered once its batch is committed (nothing answered "ok" is
// lost), the queue of reports waiting is short (past it a report is refused at once rather
// than holding its connection), and the table holds at most a set number of events (past it
// reports are refused and the table kept as it is).
//
// The same writer records which release each device's version query was answered with
// (not waited for), attributes each report to that release, follows each device's starts
// of it, and after each batch applies the halt rules of the release table's candidates.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/hotlaunch/funnel.h"
#include "tools/hotlaunch/release_table.h"
#include "tools/hotlaunch/sql_connection.h"

namespace hotlaunch::tools {

struct TelemetryEvent {
  int64_t step = 0;
  std::string device, channel, receivedAt, raw;
};

// The release a version query was answered with.
struct Assignment {
  std::string device, channel, release;
  int64_t at = 0;  // seconds since 1970 UTC
};

// A few connections, each used by one thread at a time. SQLite gets one, shared by the
// writer and the readers: one connection to a file needs no locking between processes'
// readers and its writer beyond SQLite's own.
class ConnectionPool {
 public:
  ConnectionPool(const std::string& address, int size, bool readOnly);
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<SqlConnection> c) : pool_(pool), c_(std::move(c)) {}
    ~Lease() { pool_.Return(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    SqlConnection& operator*() const { return *c_; }
    SqlConnection* operator->() const { return c_.get(); }

   private:
    ConnectionPool& pool_;
    std::unique_ptr<SqlConnection> c_;
  };
  // Waits for a free connection.
  Lease Acquire();
  const std::string& Name() const { return name_; }

 private:
  void Return(std::unique_ptr<SqlConnection> c);
  std::string name_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<SqlConnection>> free_;
};

// Opens the database at `address` (a SQLite file, or postgresql://…), SqlError naming it.
std::unique_ptr<SqlConnection> OpenDatabase(const std::string& address, bool readOnly);

class TelemetryStore {
 public:
  static constexpr int64_t kDefaultMaxEvents = 1'000'000;
  // Reports waiting for the writer at most; and at most this many in one transaction.
  static constexpr size_t kMaxWaiting = 4096;
  static constexpr size_t kBatch = 1024;
  // How often a server looks whether the release table changed.
  static constexpr int kTableCheckMs = 200;

  // std::runtime_error naming the database when it cannot be opened as a telemetry
  // database. `log` gets the lines a server prints (a halted release).
  TelemetryStore(const std::string& address, int64_t maxEvents,
                 std::function<void(const std::string&)> log = nullptr, int connections = 4);
  ~TelemetryStore();
  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;

  enum class Outcome { Stored, Full, Busy, Failed };
  // Waits until the event is committed (or refused); `why` says why it was not stored.
  Outcome Add(TelemetryEvent event, std::string& why);
  // Records a version query's answer; returns at once (dropped when the queue is full).
  void Assign(Assignment assignment);

  // The funnel as it is now. Requests that arrive while the table is being read wait for
  // the next reading and share it, so a client asking in a loop keeps at most one reading
  // busy at a time.
  FunnelReport Report(const FunnelFilter& filter);
  int64_t Events();
  // The release table, as read at most kTableCheckMs ago.
  std::shared_ptr<const ReleaseTable> Table();

  // Reads a funnel report from an open database.
  static FunnelReport ReadReport(SqlConnection& db, const FunnelFilter& filter);

 private:
  struct Waiting {
    TelemetryEvent event;
    Assignment assignment;
    bool isAssignment = false;
    bool done = false;
    Outcome outcome = Outcome::Failed;
    std::string why;
  };
  void Write();
  void ApplyHaltRules(SqlConnection& db);

  const int64_t maxEvents_;
  std::function<void(const std::string&)> log_;
  ConnectionPool pool_;
  // Rows in the table, under mutex_: those at start and those stored since by every
  // server on the database, by the growth of the rows' ids (a rolled-back id counts too,
  // so the cap errs on the early side). Rows removed meanwhile count until a restart.
  int64_t events_ = 0;
  int64_t eventsAtStart_ = 0, lastIdAtStart_ = 0;

  std::mutex mutex_;
  std::condition_variable work_, committed_;
  std::deque<std::shared_ptr<Waiting>> queue_;
  size_t reportsWaiting_ = 0;
  bool stopping_ = false;
  std::thread writer_;

  std::mutex funnelMutex_;
  FunnelFilter funnelFilter_;
  FunnelReport funnel_;
  std::atomic<uint64_t> funnelAsked_{0};  // requests for the funnel so far
  uint64_t funnelCovers_ = 0;             // the last reading began after this many had arrived

  std::mutex tableMutex_;
  std::shared_ptr<const ReleaseTable> table_ = std::make_shared<ReleaseTable>();
  int64_t tableEpoch_ = -1;
  std::chrono::steady_clock::time_point tableChecked_{};
};

// The release table as the database holds it.
ReleaseTable ReadReleaseTable(SqlConnection& db);

}  // namespace hotlaunch::tools
