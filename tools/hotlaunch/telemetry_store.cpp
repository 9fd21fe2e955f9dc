/*
 * Stores telemetry reports and release assignments through one writer thread, and reads funnels
 * and the release table back. Add and Assign put entries on one queue; Write takes them in
 * batches, turns each into SQL statements and commits them together, then applies the halt rules
 * and wakes the callers waiting in Add. mutex_ guards the queue and the event count, and is let go
 * while the database works. Connections come from a pool which for SQLite holds a single one, so a
 * thread must give back its lease before it takes another. Report and Table each have a lock of
 * their own and share one reading among several callers.
 */
#include "tools/hotlaunch/telemetry_store.h"

#include <cstdio>
#include <stdexcept>

#include "tools/hotlaunch/telemetry_schema.h"

namespace hotlaunch::tools {

namespace {
// The steps that change a device's record of its release; a report of another step adds its events
// row and nothing more.
constexpr int64_t kLaunchBegan = 10000, kStartBegins = 20300, kStarted = 20400, kRolledBack = 20500;

// The release the device was last answered with, as a statement's sub-select of $2.
constexpr const char* kDeviceRelease = "(SELECT release_id FROM devices WHERE device_id = $2)";

// What the writer runs for one report: the row, then what the step says of the device's
// start of its release. A start that began (20300) and was followed by a new launch (10000),
// another start or a rollback before the game started (20400) did not reach the game.
void ReportStatements(const TelemetryEvent& e, std::vector<SqlStatement>& out) {
  // One list serves each statement below, so the numbers keep their meaning: $2 is the device and
  // $4 the time of receipt throughout.
  const SqlParams params = {e.step, e.device, e.channel, e.receivedAt, e.raw};
  out.push_back({std::string("INSERT INTO events (step_id, device_id, channel, received_at, "
                             "raw_json, release_id) VALUES ($1, $2, $3, $4, $5, ") +
                     kDeviceRelease + ")",
                 params});
  // Once a rollback is recorded the row no longer matches, so later reports leave the counts of
  // that device and release as they were.
  const std::string mine = std::string(" WHERE device_id = $2 AND release_id = ") + kDeviceRelease +
                           " AND rolled_back = 0";
  // This must run before the updates below, which clear or reset the pending mark it selects by.
  // Steps 20300, 20300, 20400 give: pending 1; then one failed_starts row, failed_starts 1 and
  // pending 1 again; then pending 0 and ok_starts 1.
  if (e.step == kLaunchBegan || e.step == kStartBegins || e.step == kRolledBack)
    out.push_back(
        {"INSERT INTO failed_starts (release_id, device_id, channel, at_text) SELECT "
         "release_id, device_id, channel, $4 FROM device_release" +
             mine + " AND pending > 0",
         params});
  if (e.step == kLaunchBegan)
    out.push_back(
        {"UPDATE device_release SET failed_starts = failed_starts + pending, pending = 0" + mine,
         params});
  else if (e.step == kStartBegins)
    out.push_back(
        {"UPDATE device_release SET took = 1, failed_starts = failed_starts + pending, "
         "pending = 1" +
             mine,
         params});
  else if (e.step == kStarted)
    out.push_back(
        {"UPDATE device_release SET pending = 0, ok_starts = ok_starts + 1" + mine, params});
  else if (e.step == kRolledBack)
    out.push_back(
        {"UPDATE device_release SET failed_starts = failed_starts + pending, pending = "
         "0, rolled_back = 1" +
             mine,
         params});
}

// Remembers the answer as the device's present release, replacing the one before. An empty release
// is written to devices too, so that later reports stop counting for the former one.
void AssignmentStatements(const Assignment& a, std::vector<SqlStatement>& out) {
  const SqlParams params = {a.release, a.device, a.channel, a.at};
  out.push_back(
      {"INSERT INTO devices (device_id, channel, release_id, answered_at) VALUES ($2, "
       "$3, $1, $4) ON CONFLICT (device_id) DO UPDATE SET channel = excluded.channel, "
       "release_id = excluded.release_id, answered_at = excluded.answered_at",
       params});
  // A device answered with the same release again keeps its row and thus its counts of starts; a
  // release new to it begins a fresh row.
  if (!a.release.empty())
    out.push_back(
        {"INSERT INTO device_release (release_id, device_id, channel, answered_at) "
         "VALUES ($1, $2, $3, $4) ON CONFLICT (release_id, device_id) DO NOTHING",
         params});
}

// Builds the condition and appends its values to params, for both the events and the failed_starts
// table. A release r1 and a channel c give " WHERE release_id = $1 AND channel = $2"; an empty
// filter gives an empty string and so selects all rows.
std::string Where(const FunnelFilter& f, SqlParams& params, bool withReleases,
                  const char* timeColumn) {
  std::string where;
  auto add = [&](const std::string& condition, const std::string& value) {
    // The value goes in first, so that the size of the list is already its placeholder's number.
    params.push_back(value);
    where +=
        (where.empty() ? " WHERE " : " AND ") + condition + " $" + std::to_string(params.size());
  };
  if (!f.release.empty()) {
    if (!withReleases)
      throw SqlError("this telemetry database predates releases: it holds no release of a report");
    add("release_id =", f.release);
  }
  if (!f.channel.empty()) add("channel =", f.channel);
  // The range takes in since and leaves out until, so that adjoining ranges count no row twice.
  if (!f.since.empty()) add(std::string(timeColumn) + " >=", f.since);
  if (!f.until.empty()) add(std::string(timeColumn) + " <", f.until);
  return where;
}

// Hundredths of a percent as text with one decimal: 250 becomes "2.5%".
std::string Percent(int64_t basisPoints) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(basisPoints) / 100.0);
  return text;
}
}  // namespace

// readOnly reaches SQLite alone; a PostgreSQL connection is opened the same way for either value.
std::unique_ptr<SqlConnection> OpenDatabase(const std::string& address, bool readOnly) {
  return IsPostgresAddress(address) ? OpenPostgres(address) : OpenSqlite(address, readOnly);
}

ConnectionPool::ConnectionPool(const std::string& address, int size, bool readOnly)
    : name_(SafeAddress(address)) {
  // SQLite gets one connection whatever size says, PostgreSQL at least two. All are opened here,
  // so a database that cannot be opened fails the construction and not a later request.
  const int n = IsPostgresAddress(address) ? std::max(2, size) : 1;
  for (int i = 0; i < n; ++i) free_.push_back(OpenDatabase(address, readOnly));
}

// Blocks without a time limit until a lease ends. A thread that asks again while it holds SQLite's
// one connection would wait for itself forever, which is why helpers take the connection as an
// argument.
ConnectionPool::Lease ConnectionPool::Acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return !free_.empty(); });
  std::unique_ptr<SqlConnection> c = std::move(free_.back());
  free_.pop_back();
  return Lease(*this, std::move(c));
}

void ConnectionPool::Return(std::unique_ptr<SqlConnection> c) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(c));
  }
  // Notified after the lock is released, so that the woken thread does not at once wait for the
  // mutex.
  freed_.notify_one();
}

// Prepares the tables and the starting counts before the writer exists, so no batch can run
// against an old schema or slip in before the baseline is taken.
TelemetryStore::TelemetryStore(const std::string& address, int64_t maxEvents,
                               std::function<void(const std::string&)> log, int connections)
    : maxEvents_(maxEvents), log_(std::move(log)), pool_(address, connections, false) {
  {
    auto db = pool_.Acquire();
    MigrateSchema(*db);
    // The row count and the highest id are kept apart because ids can have gaps: later growth is
    // measured on the id and added to the count.
    events_ = eventsAtStart_ = db->Query("SELECT COUNT(*) FROM events")[0].Int(0);
    lastIdAtStart_ = db->Query("SELECT COALESCE(MAX(id), 0) FROM events")[0].Int(0);
  }
  // Started last: the thread uses the members, and when something above throws there is no thread
  // yet to join.
  writer_ = std::thread([this] { Write(); });
}

// Lets the writer finish what is queued, then joins it; new entries are refused from the moment
// stopping_ is set. The flag is set under the mutex so that the writer cannot miss it between its
// check and its wait.
TelemetryStore::~TelemetryStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
}

// Queues the report and sleeps until the writer has marked it done, whether stored or failed. The
// entry is shared, since both the queue's side and this caller use it.
TelemetryStore::Outcome TelemetryStore::Add(TelemetryEvent event, std::string& why) {
  auto waiting = std::make_shared<Waiting>();
  waiting->event = std::move(event);
  std::unique_lock lock(mutex_);
  // Reports queued or in the batch being written count as if stored, so that a burst cannot
  // overshoot the cap: with a cap of 100, 97 rows and 3 waiting, the next is refused.
  if (events_ + static_cast<int64_t>(reportsWaiting_) >= maxEvents_) {
    why = "the telemetry table is full (" + std::to_string(maxEvents_) +
          " events, --max-events); nothing more is stored";
    return Outcome::Full;
  }
  // Assignments take up room in this queue as well; the batch being written has already left it.
  if (queue_.size() >= kMaxWaiting || stopping_) {
    why = "too many reports waiting to be stored; try again";
    return Outcome::Busy;
  }
  queue_.push_back(waiting);
  ++reportsWaiting_;
  work_.notify_one();
  committed_.wait(lock, [&] { return waiting->done; });
  why = waiting->why;
  return waiting->outcome;
}

void TelemetryStore::Assign(Assignment assignment) {
  auto waiting = std::make_shared<Waiting>();
  waiting->assignment = std::move(assignment);
  waiting->isAssignment = true;
  std::lock_guard lock(mutex_);
  // The answer went out already; past the queue's bound its record is dropped, and the
  // device's reports count for the release it was answered before.
  if (queue_.size() >= kMaxWaiting || stopping_) return;
  // reportsWaiting_ stays as it is, because an assignment adds no row to events.
  queue_.push_back(std::move(waiting));
  work_.notify_one();
}

// The writer's loop. Entries keep their order from queue to statements, so a report queued after
// an assignment of its device is attributed to that new release, even within one batch.
void TelemetryStore::Write() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and every report answered
    std::vector<std::shared_ptr<Waiting>> batch;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Callers can queue more while the database works; what gathers meanwhile forms the next
    // batch.
    lock.unlock();
    std::vector<SqlStatement> statements;
    size_t reports = 0;
    bool startsChanged = false;
    for (const auto& w : batch) {
      if (w->isAssignment) {
        AssignmentStatements(w->assignment, statements);
        continue;
      }
      ++reports;
      ReportStatements(w->event, statements);
      // Step 20400 is left out because it changes none of the columns the halt rules count: took,
      // failed_starts and rolled_back.
      startsChanged = startsChanged || w->event.step == kLaunchBegan ||
                      w->event.step == kStartBegins || w->event.step == kRolledBack;
    }
    // The newest row's id, read in the batch's transaction: the rows every server on the
    // database stored since this one started (ids only grow), for the table's cap.
    statements.push_back({"SELECT COALESCE(MAX(id), 0) FROM events", {}});
    std::string why;
    int64_t lastId = 0;
    try {
      // The halt rules run on this same lease, as a second one could never be had from a pool of
      // one.
      auto db = pool_.Acquire();
      const std::vector<SqlRow> rows = db->Batch(statements);
      // The id query was added last, so its row is the last one; a statement put after it would
      // break this.
      lastId = rows.back().Int(0);
      if (startsChanged) ApplyHaltRules(*db);
    } catch (const std::exception& e) {
      why = std::string("cannot store: ") + e.what();
    }
    lock.lock();
    reportsWaiting_ -= reports;
    // Started with 500 rows and highest id 700, an id of 730 now means 530 events. The lower bound
    // of 0 covers a highest id that fell because rows were removed. After a failure the old count
    // stands.
    if (why.empty()) events_ = eventsAtStart_ + std::max<int64_t>(0, lastId - lastIdAtStart_);
    // The batch shares one fate: an error is reported to each of its callers.
    for (auto& w : batch) {
      w->done = true;
      w->outcome = why.empty() ? Outcome::Stored : Outcome::Failed;
      w->why = why;
    }
    // The callers share one condition, so all are woken and each looks at its own done mark.
    committed_.notify_all();
  }
}

// Stops the rollout of a candidate once too many devices that took it had trouble. It reads the
// table from the database rather than from Table(), whose copy may be older.
void TelemetryStore::ApplyHaltRules(SqlConnection& db) {
  const ReleaseTable table = ReadReleaseTable(db);
  for (const Track& t : table.tracks) {
    // A halt sets the share to 0, so a halted candidate is passed over here in later runs.
    if (t.candidate.empty() || t.shareBasisPoints == 0 || t.haltShareBasisPoints == 0) continue;
    // Counts devices, not starts: one with five failed starts is one bad device. The count covers
    // the release on all channels, not just this track's.
    const std::vector<SqlRow> counts = db.Query(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN failed_starts > 0 OR rolled_back > 0 THEN 1 "
        "ELSE 0 END), 0) FROM device_release WHERE release_id = $1 AND took > 0",
        {t.candidate});
    const int64_t took = counts[0].Int(0), bad = counts[0].Int(1);
    // Multiplied out to compare in whole numbers; a share exactly at the limit does not halt. At
    // least one device is required even when the minimum is 0, so the division below never has a
    // zero divisor.
    if (took < std::max<int64_t>(1, t.haltMinDevices) ||
        bad * kShareScale <= t.haltShareBasisPoints * took)
      continue;
    const std::string reason = std::to_string(bad) + " of " + std::to_string(took) +
                               " devices that took it rolled back or failed to start (" +
                               Percent(bad * kShareScale / took) + "; the rule: above " +
                               Percent(t.haltShareBasisPoints) + " over at least " +
                               std::to_string(t.haltMinDevices) + " devices)";
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Several servers may see it at once: the one whose update takes the share logs it.
    // The epoch's row first: it is the release table's lock, which the release commands
    // hold while they read and change the table (taken in one order, never a deadlock).
    const std::vector<SqlRow> halted = db.Batch({
        {"UPDATE meta SET value = value + 1 WHERE key = 'epoch'", {}},
        {"UPDATE tracks SET share_bp = 0 WHERE candidate_id = $1 AND share_bp > 0 RETURNING "
         "channel",
         {t.candidate}},
        {"UPDATE releases SET halted_at = $2, halt_reason = $3 WHERE id = $1 AND halted_at = 0",
         {t.candidate, now, reason}},
    });
    // Rows come back from the share update alone. Since it matches by candidate, it stops every
    // track offering it; a later track of this loop with the same candidate finds no share left
    // and logs nothing.
    if (!halted.empty() && log_)
      log_("release " + t.candidate + " halted: " + reason + "; its share is now 0");
  }
}

FunnelReport TelemetryStore::Report(const FunnelFilter& filter) {
  // Taken before the lock, so it marks the arrival. Request 0 reads and covers 1; requests 1 and 2
  // arrive meanwhile; 1 then reads and covers 3, and 2, with the same filter, takes that result.
  const uint64_t ticket = funnelAsked_++;
  std::lock_guard lock(funnelMutex_);
  // A reading of the same selection that began after this request arrived answers it too.
  if (funnelCovers_ > ticket && funnelFilter_ == filter) return funnel_;
  // Loaded before the reading begins: a request arriving during it might miss rows and must not be
  // counted as covered.
  const uint64_t covers = funnelAsked_.load();
  FunnelReport report;
  {
    auto db = pool_.Acquire();
    report = ReadReport(*db, filter);
  }
  // Set after the reading succeeded, so an exception leaves the earlier result and its filter
  // matched.
  funnel_ = report;
  funnelFilter_ = filter;
  funnelCovers_ = covers;
  return report;
}

int64_t TelemetryStore::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

// Checks the cheap epoch first and reads the whole table when it differs. Callers get a shared,
// constant table; a change puts a new object in place, so one they still hold does not alter.
std::shared_ptr<const ReleaseTable> TelemetryStore::Table() {
  std::lock_guard lock(tableMutex_);
  const auto now = std::chrono::steady_clock::now();
  if (now - tableChecked_ < std::chrono::milliseconds(kTableCheckMs)) return table_;
  // Set before the attempt, so a database that fails is also asked at most once per interval.
  tableChecked_ = now;
  try {
    auto db = pool_.Acquire();
    // Read before the table: a change in between leaves the older epoch noted, and the next check
    // reads again. The other order could keep an outdated table.
    const int64_t epoch = ReleaseEpoch(*db);
    if (epoch != tableEpoch_) {
      table_ = std::make_shared<const ReleaseTable>(ReadReleaseTable(*db));
      tableEpoch_ = epoch;
    }
  } catch (const std::exception& e) {
    // The table as last read keeps answering; the next check tries again.
    if (log_) log_(std::string("cannot read the release table: ") + e.what());
  }
  return table_;
}

ReleaseTable ReadReleaseTable(SqlConnection& db) {
  ReleaseTable table;
  // Columns are taken by position, so the order in each SELECT must match the order of the fields
  // filled in below it.
  for (const SqlRow& r : db.Query("SELECT id, version, serial, source, registered_at, halted_at, "
                                  "halt_reason FROM releases ORDER BY registered_at, id"))
    table.releases.push_back(
        {r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Int(4), r.Int(5), r.Text(6)});
  for (const SqlRow& r : db.Query("SELECT channel, app_from, app_to, current_id, candidate_id, "
                                  "share_bp, halt_share_bp, halt_min FROM tracks ORDER BY "
                                  "channel, app_from, app_to"))
    table.tracks.push_back(
        {r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5), r.Int(6), r.Int(7)});
  return table;
}

FunnelReport TelemetryStore::ReadReport(SqlConnection& db, const FunnelFilter& filter) {
  FunnelReport report;
  report.filter = filter;
  // Decides whether release columns may be named at all; an older table still gives the plain
  // funnel, while a release filter on it throws in Where.
  const bool withReleases = SchemaVersionOf(db) >= 2;
  SqlParams params;
  const std::string where = Where(filter, params, withReleases, "received_at");
  // A device that reports a step five times counts once for it.
  for (const SqlRow& r : db.Query("SELECT step_id, COUNT(DISTINCT device_id) FROM events" + where +
                                      " GROUP BY step_id ORDER BY step_id",
                                  params))
    report.rows.push_back({r.Int(0), r.Int(1)});
  if (!withReleases) return report;
  std::vector<SqlRow> rows = db.Query(
      "SELECT release_id, channel, step_id, COUNT(DISTINCT device_id) FROM events" + where +
          " GROUP BY release_id, channel, step_id ORDER BY release_id, channel, "
          "step_id",
      params);
  // Before any release was answered every row has none: the funnel above says it all.
  bool anyRelease = false;
  for (const SqlRow& r : rows) anyRelease = anyRelease || !r.IsNull(0);
  if (!anyRelease) return report;
  // Finds or adds the entry for a release and channel. The reference points into a vector that may
  // grow, so it holds only until the next call.
  auto funnelOf = [&](const std::string& release, const std::string& channel) -> ReleaseFunnel& {
    for (ReleaseFunnel& f : report.byRelease)
      if (f.release == release && f.channel == channel) return f;
    report.byRelease.push_back({release, channel, {}, 0, 0, 0});
    return report.byRelease.back();
  };
  for (const SqlRow& r : rows) {
    ReleaseFunnel& f = funnelOf(r.Text(0), r.Text(1));
    f.rows.push_back({r.Int(2), r.Int(3)});
    if (r.Int(2) == kRolledBack) f.rollbackDevices = r.Int(3);
  }
  // Built anew because failed_starts names its time column differently.
  SqlParams failedParams;
  const std::string failedWhere = Where(filter, failedParams, true, "at_text");
  for (const SqlRow& r :
       db.Query("SELECT release_id, channel, COUNT(DISTINCT device_id), COUNT(*) FROM "
                "failed_starts" +
                    failedWhere + " GROUP BY release_id, channel",
                failedParams)) {
    // The channel here comes from device_release, not from the report, so a pair may appear for
    // the first time and get an entry without steps.
    ReleaseFunnel& f = funnelOf(r.Text(0), r.Text(1));
    f.failedStartDevices = r.Int(2);
    f.failedStarts = r.Int(3);
  }
  return report;
}

}  // namespace hotlaunch::tools
