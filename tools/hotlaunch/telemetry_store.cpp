#include "tools/hotlaunch/telemetry_store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace hotlaunch::tools {

namespace {
sqlite3* OpenTable(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(
          db,
          "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, step_id INTEGER NOT NULL, "
          "device_id TEXT, channel TEXT, received_at TEXT NOT NULL, raw_json TEXT NOT NULL)",
          nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("telemetry database " + file + ": " + why);
  }
  sqlite3_busy_timeout(db, 2000);
  return db;
}

int64_t CountEvents(sqlite3* db, const std::string& file) {
  sqlite3_stmt* count = nullptr;
  int64_t n = 0;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &count, nullptr) != SQLITE_OK ||
      sqlite3_step(count) != SQLITE_ROW) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(count);
    throw std::runtime_error("telemetry database " + file + ": " + why);
  }
  n = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  return n;
}
}  // namespace

TelemetryStore::TelemetryStore(const std::string& file, int64_t maxEvents)
    : file_(file), maxEvents_(maxEvents) {
  db_ = OpenTable(file);
  try {
    events_ = CountEvents(db_, file);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
  writer_ = std::thread([this] { Write(); });
}

TelemetryStore::~TelemetryStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
  sqlite3_close(db_);
}

TelemetryStore::Outcome TelemetryStore::Add(TelemetryEvent event, std::string& why) {
  auto waiting = std::make_shared<Waiting>();
  waiting->event = std::move(event);
  std::unique_lock lock(mutex_);
  if (events_ + static_cast<int64_t>(queue_.size()) >= maxEvents_) {
    why = "the telemetry table is full (" + std::to_string(maxEvents_) +
          " events, --max-events); nothing more is stored";
    return Outcome::Full;
  }
  if (queue_.size() >= kMaxWaiting || stopping_) {
    why = "too many reports waiting to be stored; try again";
    return Outcome::Busy;
  }
  queue_.push_back(waiting);
  work_.notify_one();
  committed_.wait(lock, [&] { return waiting->done; });
  why = waiting->why;
  return waiting->outcome;
}

void TelemetryStore::Write() {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT INTO events (step_id, device_id, channel, received_at, raw_json) "
                     "VALUES (?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and every report answered
    std::vector<std::shared_ptr<Waiting>> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    std::string why;
    {
      std::lock_guard db(dbMutex_);
      bool ok = insert && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
      for (size_t i = 0; ok && i < batch.size(); ++i) {
        const TelemetryEvent& e = batch[i]->event;
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, e.step);
        sqlite3_bind_text(insert, 2, e.device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, e.channel.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, e.receivedAt.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, e.raw.c_str(), static_cast<int>(e.raw.size()),
                          SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
      }
      if (ok) ok = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      if (!ok) {
        why = std::string("cannot store: ") + sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    lock.lock();
    if (why.empty()) events_ += static_cast<int64_t>(batch.size());
    for (auto& w : batch) {
      w->done = true;
      w->outcome = why.empty() ? Outcome::Stored : Outcome::Failed;
      w->why = why;
    }
    committed_.notify_all();
  }
  sqlite3_finalize(insert);
}

std::vector<FunnelRow> TelemetryStore::Funnel() {
  const uint64_t ticket = funnelAsked_++;
  std::lock_guard lock(funnelMutex_);
  // A reading that began after this request arrived answers it too.
  if (funnelCovers_ > ticket) return funnel_;
  const uint64_t covers = funnelAsked_.load();
  std::vector<FunnelRow> rows;
  {
    std::lock_guard db(dbMutex_);
    rows = ReadFunnel(db_, file_);
  }
  funnel_ = rows;
  funnelCovers_ = covers;
  return rows;
}

int64_t TelemetryStore::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FunnelRow> TelemetryStore::ReadFunnel(sqlite3* db, const std::string& file) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT step_id, COUNT(DISTINCT device_id) FROM events GROUP BY step_id "
                         "ORDER BY step_id",
                         -1, &select, nullptr) != SQLITE_OK)
    throw std::runtime_error("telemetry database " + file + ": " + sqlite3_errmsg(db));
  std::vector<FunnelRow> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW)
    rows.push_back({sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1)});
  std::string why = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(select);
  if (rc != SQLITE_DONE) throw std::runtime_error("telemetry database " + file + ": " + why);
  return rows;
}

}  // namespace hotlaunch::tools
