/*
 * Edits the tables that decide which release a channel's devices are given. The options bound by
 * AddReleaseCommand reach RunRelease, which builds a Steering; that opens the database, migrates
 * its schema and runs the parsed subcommand. A changing subcommand reads the epoch, then the
 * table, and only collects SQL, before/after tracks and notes in a Changes; Run writes the SQL in
 * one transaction and prints after the commit. Listing takes neither the lock nor a new epoch. A
 * failure leaves as an exception and ends as a message on stderr with exit code 2.
 */
#include "tools/hotlaunch/release_command.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/update/release_statement.h"
#include "tools/hotlaunch/release_table.h"
#include "tools/hotlaunch/release_tree.h"
#include "tools/hotlaunch/telemetry_schema.h"
#include "tools/hotlaunch/telemetry_store.h"
#include "tools/hotlaunch/terminal_text.h"

namespace hotlaunch::tools {

namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

// A mistake of the user's: one line, exit code 2.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole seconds since the Unix epoch, the unit that registered_at, halted_at and a statement's
// published and expires share here.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A basis point is a hundredth of a percent: 1250 gives "12.5%". One decimal is printed, so a
// share of 1 basis point reads "0.0%" although it is not zero.
std::string PercentText(int64_t basisPoints) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", static_cast<double>(basisPoints) / 100.0);
  return text;
}

std::string TrackName(const Track& t) {
  const std::string range = AppVersionRangeText(t);
  return "channel " + t.channel + (range.empty() ? "" : " (app versions " + range + ")");
}

// Gives for example "current r1, candidate r2 at 12.5% (halted past 5.0% of at least 20 devices)".
// The halt rule is named only beside a candidate, and a candidate at share 0 still shows.
std::string TrackText(const Track& t) {
  std::string text = "current " + (t.current.empty() ? std::string("none") : t.current);
  if (!t.candidate.empty()) {
    text += ", candidate " + t.candidate + " at " + PercentText(t.shareBasisPoints);
    if (t.haltShareBasisPoints > 0)
      text += " (halted past " + PercentText(t.haltShareBasisPoints) + " of at least " +
              std::to_string(t.haltMinDevices) + " devices)";
  }
  return text;
}

// The table stores "none" as an empty string; in JSON it becomes a default JsonValue, so a reader
// need not treat "" as a special id.
JsonValue TextOrNull(const std::string& text) {
  return text.empty() ? JsonValue() : JsonValue(text);
}

JsonValue TrackJson(const Track& t) {
  JsonValue j;
  j.Add("channel", t.channel);
  j.Add("appVersions", TextOrNull(AppVersionRangeText(t)));
  j.Add("current", TextOrNull(t.current));
  j.Add("candidate", TextOrNull(t.candidate));
  // Unlike PercentText this keeps both decimals: 1 basis point comes out as 0.01.
  j.Add("percent", static_cast<double>(t.shareBasisPoints) / 100.0);
  // Without a halt share the rule stays a default JsonValue, and the minimum of devices is left
  // out because it means nothing alone.
  JsonValue rule;
  if (t.haltShareBasisPoints > 0) {
    rule.Add("rollbackSharePercent", static_cast<double>(t.haltShareBasisPoints) / 100.0);
    rule.Add("minDevices", t.haltMinDevices);
  }
  j.Add("haltRule", std::move(rule));
  return j;
}

// The row is found by channel, app_from and app_to, so those three must not differ between a
// track's before and after, or a second row would appear. All other columns are overwritten, which
// is why callers start from a copy of the track they read.
SqlStatement SaveTrack(const Track& t) {
  return {
      "INSERT INTO tracks (channel, app_from, app_to, current_id, candidate_id, share_bp, "
      "halt_share_bp, halt_min) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT "
      "(channel, app_from, app_to) DO UPDATE SET current_id = excluded.current_id, "
      "candidate_id = excluded.candidate_id, share_bp = excluded.share_bp, halt_share_bp = "
      "excluded.halt_share_bp, halt_min = excluded.halt_min",
      {t.channel, t.appFrom, t.appTo, t.current, t.candidate, t.shareBasisPoints,
       t.haltShareBasisPoints, t.haltMinDevices}};
}

// An id already in the table keeps its row as it is, with its halt mark and registration time. The
// halt columns are not named here, so a new row takes their defaults.
SqlStatement SaveRelease(const Release& r) {
  return {
      "INSERT INTO releases (id, version, serial, source, registered_at) VALUES ($1, $2, $3, "
      "$4, $5) ON CONFLICT (id) DO NOTHING",
      {r.id, r.version, r.serial, r.from, r.registered}};
}

// What a command changed: tracks before and after, and lines about releases.
struct Changes {
  // For printing only: what reaches the database is in statements.
  std::vector<std::pair<Track, Track>> tracks;
  std::vector<std::string> notes;
  // Run in the order they were added, so a release is inserted before the track that names it.
  std::vector<SqlStatement> statements;
};

class Steering {
 public:
  // Runs before any read, so Run can count on the current schema. An exception from here is caught
  // in RunRelease like any other.
  explicit Steering(const ReleaseCommandOptions& o) : o_(o) {
    db_ = OpenDatabase(o.db, false);
    MigrateSchema(*db_);
  }

  int Run() {
    // A CLI::App converts to true when it was parsed. The pointers are set by AddReleaseCommand,
    // so that must have run on these options first.
    if (*o_.list) {
      table_ = ReadReleaseTable(*db_);
      return List();
    }
    // The epoch must be read before the table. A write that lands between the two reads then
    // leaves an outdated epoch here and is caught below; in the other order an old table could
    // pass with a new epoch and overwrite that write.
    const int64_t epoch = ReleaseEpoch(*db_);
    table_ = ReadReleaseTable(*db_);
    Changes changes;
    std::string command;
    // The comma expressions set the name for Print and run the method in one branch. Rollback can
    // be the plain else because the parser demands exactly one subcommand.
    if (*o_.rollout)
      command = "rollout", Rollout(changes);
    else if (*o_.promote)
      command = "promote", Promote(changes);
    else if (*o_.halt)
      command = "halt", Halt(changes);
    else
      command = "rollback", Rollback(changes);
    // Part of the same transaction as the changes. If two commands both read epoch 7, the first to
    // commit makes it 8 and the second is refused.
    changes.statements.push_back({"UPDATE meta SET value = value + 1 WHERE key = 'epoch'", {}});
    // The changes go in under the table's lock (the epoch's row, which serve's halt rule
    // takes first too; SQLite: the file's write lock), and only onto the table they were
    // worked out from: a command never writes back a share the rule took meanwhile, nor
    // promotes a release it halted. The lock is held for the writing alone, never while a
    // release folder is written.
    TableLock lock(*db_);
    if (ReleaseEpoch(*db_) != epoch)
      throw Refusal(
          "the release table changed while this command ran (another command, or serve "
          "halting a release): nothing was changed; look at release list and run it again");
    // If a statement throws, the lock's destructor rolls back those before it, so the table takes
    // all of them or none.
    for (const SqlStatement& statement : changes.statements)
      db_->Query(statement.sql, statement.params);
    lock.Commit();
    // Printed after the commit, so the output never reports a change that failed to be stored.
    Print(command, changes);
    return 0;
  }

 private:
  // A transaction holding the release table's lock; rolled back unless committed.
  class TableLock {
   public:
    explicit TableLock(SqlConnection& db) : db_(db) {
      // A plain BEGIN in SQLite takes no write lock until the first write, which would let another
      // writer in after the epoch check. IMMEDIATE takes it at once.
      if (db.dialect() == SqlConnection::Dialect::Sqlite) {
        db.Script("BEGIN IMMEDIATE");
      } else {
        db.Script("BEGIN");
        // PostgreSQL's BEGIN locks nothing by itself. FOR UPDATE holds the epoch's row, so another
        // transaction asking for it waits until this one ends.
        db.Query("SELECT value FROM meta WHERE key = 'epoch' FOR UPDATE");
      }
    }
    // Also runs while an exception unwinds, where a second one escaping would end the program;
    // hence a failed ROLLBACK is swallowed.
    ~TableLock() {
      if (!open_) return;
      try {
        db_.Script("ROLLBACK");
      } catch (const SqlError&) {
      }
    }
    // A copy would roll back the same transaction a second time.
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    void Commit() {
      db_.Script("COMMIT");
      // Cleared only once COMMIT has returned: if it throws, the destructor still tries a
      // rollback.
      open_ = false;
    }

   private:
    SqlConnection& db_;
    // True from BEGIN until a successful COMMIT.
    bool open_ = true;
  };

  // The release `id`, from the table or registered from the content root's folders.
  Release Register(const std::string& id, Changes& changes) {
    // A known release needs no --content and adds no statement. It is returned as a copy, since a
    // later push_back may move the vector's elements.
    if (const Release* r = table_.FindRelease(id)) return *r;
    if (o_.content.empty())
      throw Refusal("release " + id +
                    " is not in the release table yet: give --content with the folder that "
                    "publish --release wrote it under");
    const std::optional<ReleaseInfo> info = ReleaseTree(o_.content).Find(id);
    if (!info)
      throw Refusal("release " + id + " is neither in the release table nor under " +
                    ReleaseTree(o_.content).Folder().string() + " (publish it with --release " +
                    id + ")");
    // Filled by position; the last two are the halt time and reason, where 0 and "" mean not
    // halted.
    Release r{info->id, info->version, info->serial, info->from, Now(), 0, ""};
    changes.statements.push_back(SaveRelease(r));
    changes.notes.push_back("release " + id + " (version " + info->version +
                            (info->serial > 0 ? ", serial " + std::to_string(info->serial) : "") +
                            ") joins the release table");
    // Only the copy in memory; the row itself waits in changes. Rollback's search for the highest
    // serial sees the release through this.
    table_.releases.push_back(r);
    return r;
  }

  // The track of the options' channel and app versions, or a new one (refused when its
  // versions overlap another track's of that channel: a device would match both).
  Track TrackOf(const std::string& channel) {
    // An empty bound is open on that side, so a key with both bounds empty covers every app
    // version.
    Track key;
    key.channel = channel;
    if (!o_.appVersions.empty()) {
      try {
        ParseAppVersionRange(o_.appVersions, key.appFrom, key.appTo);
      } catch (const std::invalid_argument& e) {
        // The parser's complaint is reworded as a refusal that names the option it came from.
        throw Refusal(std::string("--app-versions: ") + e.what());
      }
    }
    for (const Track& t : table_.tracks) {
      if (t.channel != channel) continue;
      // The same bounds mean the same track, so the stored one is steered with its current
      // release, candidate and rule.
      if (t.appFrom == key.appFrom && t.appTo == key.appTo) return t;
      // Two ranges are apart when one ends strictly before the other begins. 1.0..2.0 and 2.0..3.0
      // share 2.0 and so overlap. An open bound can't prove a gap on its side, so a track for
      // every version rules out any narrower one on its channel.
      const bool apart = (!t.appTo.empty() && !key.appFrom.empty() &&
                          CompareAppVersions(t.appTo, key.appFrom) < 0) ||
                         (!key.appTo.empty() && !t.appFrom.empty() &&
                          CompareAppVersions(key.appTo, t.appFrom) < 0);
      if (!apart)
        throw Refusal(TrackName(key) + " overlaps " + TrackName(t) +
                      ": a device would match both; steer that track or choose versions apart");
    }
    // A new track carries just its key here and becomes a row through SaveTrack.
    return key;
  }

  // Records the printed pair and the SQL together, so the report and the stored row can't drift
  // apart.
  void Change(Changes& changes, const Track& before, const Track& after) {
    changes.tracks.push_back({before, after});
    changes.statements.push_back(SaveTrack(after));
  }

  static int64_t BasisPoints(double percent, const char* option) {
    // Written as a negated range check so that NaN, which fails both comparisons, is refused too.
    if (!(percent >= 0 && percent <= 100))
      throw Refusal(std::string(option) + ": a share is 0 to 100 percent");
    // Rounds to the nearest hundredth of a percent: 33.333 gives 3333, and 0.004 gives 0, which
    // counts as no share at all.
    return std::llround(percent * 100);
  }

  void Rollout(Changes& changes) {
    const Release release = Register(o_.id, changes);
    const int64_t share = BasisPoints(*o_.percent, "--percent");
    // Only a share above 0 lifts a halt. Rolling out at 0 percent leaves the mark, and with it
    // Promote's refusal.
    if (release.haltedAt > 0 && share > 0) {
      changes.statements.push_back(
          {"UPDATE releases SET halted_at = 0, halt_reason = '' WHERE id = $1", {release.id}});
      changes.notes.push_back("release " + release.id + " was halted (" + release.haltReason +
                              "); it rolls out again");
    }
    std::vector<Track> tracks;
    // With neither a channel nor app versions given, the new share goes to each track that has
    // this release as its candidate already. If it is the candidate on two channels, one command
    // with --percent 50 moves both.
    for (const Track& t : table_.tracks)
      if (t.candidate == release.id && o_.channel.empty() && o_.appVersions.empty())
        tracks.push_back(t);
    // Otherwise a single track is steered, on "*" when no channel was named.
    if (tracks.empty()) tracks.push_back(TrackOf(o_.channel.empty() ? "*" : o_.channel));
    for (const Track& before : tracks) {
      // Throwing midway is harmless to the table: tracks handled earlier in the loop exist only in
      // changes.
      if (before.current == release.id)
        throw Refusal("release " + release.id + " is the current release of " + TrackName(before) +
                      " already");
      Track after = before;
      // A different candidate starts without its predecessor's halt rule, while raising the same
      // candidate from 10 to 25 percent keeps the rule it has.
      if (before.candidate != release.id) {
        // Worth a note only if the old candidate had a share, as otherwise no devices move back.
        if (!before.candidate.empty() && before.shareBasisPoints > 0)
          changes.notes.push_back("candidate " + before.candidate + " of " + TrackName(before) +
                                  " is replaced; its devices go back to the current release");
        after.haltShareBasisPoints = 0;
        after.haltMinDevices = 0;
      }
      after.candidate = release.id;
      after.shareBasisPoints = share;
      // The minimum of devices is looked at only together with a halt share. A halt share of 0
      // switches the rule off, since the rule counts as set only above 0.
      if (o_.haltShare) {
        after.haltShareBasisPoints = BasisPoints(*o_.haltShare, "--halt-if-rollback-share");
        after.haltMinDevices = o_.haltMinDevices;
      }
      Change(changes, before, after);
    }
  }

  void Promote(Changes& changes) {
    const Release release = Register(o_.id, changes);
    // The way out is a rollout with a share above 0, which clears the mark.
    if (release.haltedAt > 0)
      throw Refusal("release " + release.id + " was halted (" + release.haltReason +
                    "): roll it out again before promoting it, or promote another");
    const Track before = TrackOf(o_.channel);
    Track after = before;
    after.current = release.id;
    // A promoted candidate leaves the candidate's place along with its share and rule. Another
    // release that is the candidate there stays and keeps its share.
    if (after.candidate == release.id) {
      after.candidate.clear();
      after.shareBasisPoints = after.haltShareBasisPoints = after.haltMinDevices = 0;
    }
    Change(changes, before, after);
  }

  void Halt(Changes& changes) {
    const Release* release = table_.FindRelease(o_.id);
    bool any = false;
    // Covers every track, whatever its channel, that gives this release to a share of devices.
    for (const Track& before : table_.tracks) {
      if (before.candidate != o_.id || before.shareBasisPoints == 0) continue;
      Track after = before;
      // The candidate and its rule stay in place, so a later rollout without --channel finds the
      // same tracks again.
      after.shareBasisPoints = 0;
      Change(changes, before, after);
      any = true;
    }
    // Unlike the other commands this never registers a release: one unknown to the table has
    // nothing to stop.
    if (!release || !any)
      throw Refusal("release " + o_.id +
                    " is no track's candidate with a share above 0: there "
                    "is nothing to halt");
    // The mark on the release is what Promote checks; the zeroed shares alone would not hold it
    // back.
    changes.statements.push_back(
        {"UPDATE releases SET halted_at = $2, halt_reason = $3 WHERE id = $1",
         {o_.id, Now(), std::string("halted by hand")}});
    changes.notes.push_back("release " + o_.id + " is halted: no device is answered with it");
  }

  void Rollback(Changes& changes) {
    Release target = Register(o_.id, changes);
    // Taken over all releases in the table, whatever channel they serve. Serial 0 marks an
    // unsigned release.
    int64_t highest = 0;
    for (const Release& r : table_.releases) highest = std::max(highest, r.serial);
    // With a highest serial of 7, a target with serial 3 must be re-signed, while one with 7 or an
    // unsigned one is used as it is.
    if (target.serial > 0 && target.serial < highest) {
      if (o_.signKeys.empty())
        throw Refusal("release " + target.id + " is signed with serial " +
                      std::to_string(target.serial) + ", and devices that took a later release " +
                      "(serial up to " + std::to_string(highest) +
                      ") take only a higher one: give --sign-key to re-sign it under a new serial");
      // From here on the target is the re-signed copy, so the track points to the new id and not
      // to the one the user typed.
      target = Resign(target, highest, changes);
    } else if (!o_.signKeys.empty()) {
      changes.notes.push_back("release " + target.id +
                              " needs no new serial (no later signed release); --sign-key is "
                              "not used");
    }
    const Track before = TrackOf(o_.channel);
    Track after = before;
    after.current = target.id;
    // Whichever candidate there is goes too, so all of the track's devices get the target. The
    // withdrawn release gets no halt mark.
    after.candidate.clear();
    after.shareBasisPoints = after.haltShareBasisPoints = after.haltMinDevices = 0;
    if (!before.candidate.empty() && before.shareBasisPoints > 0)
      changes.notes.push_back("candidate " + before.candidate + " of " + TrackName(before) +
                              " is withdrawn");
    Change(changes, before, after);
  }

  // A copy of `source`'s folder whose statement is signed anew under a serial above every
  // one given so far; its files are the same stored files.
  Release Resign(const Release& source, int64_t highest, Changes& changes) {
    if (o_.content.empty())
      throw Refusal("re-signing release " + source.id +
                    " writes a release folder: give --content with the folder it lies under");
    const ReleaseTree tree(o_.content);
    const fs::path from = tree.ContentOf(source.id);
    const std::string statementFile = (from / update::ReleaseStatement::kServerName).string();
    std::optional<std::string> text = platform::ReadFile(statementFile);
    if (!text)
      throw Refusal(statementFile + " cannot be read: release " + source.id +
                    " is not signed there");
    update::ReleaseStatement s;
    try {
      s = update::ReleaseStatement::ReadUnchecked(*text);
    } catch (const update::StatementError& e) {
      throw Refusal(statementFile + ": " + e.what());
    }
    std::vector<std::string> keys;
    // All keys are read and tried before the draft is begun, so a bad key file is refused before
    // any release folder is written.
    for (const std::string& file : o_.signKeys) {
      std::optional<std::string> pem = platform::ReadFile(file);
      if (!pem) throw Refusal("cannot read the signing key " + file);
      try {
        // Called only for the KeyError it throws on a bad key; the public key it returns is
        // dropped.
        platform::Ed25519PublicPemOf(*pem);
      } catch (const platform::KeyError& e) {
        throw Refusal(file + ": " + e.what());
      }
      keys.push_back(std::move(*pem));
    }
    // Folders under --content may hold releases that never joined the table. With 7 as the table's
    // highest and a folder at 9, the new serial is 10.
    for (const ReleaseInfo& r : tree.List()) highest = std::max(highest, r.serial);
    const int64_t now = Now();
    const int64_t serial = highest + 1;
    // Release r3 re-signed with serial 10 becomes "r3-s10". If the suffix makes the id longer than
    // 64 characters or otherwise invalid, "rollback-s10" is used.
    std::string id = source.id + "-s" + std::to_string(serial);
    if (id.size() > 64 || !ReleaseIdRefusal(id).empty()) id = "rollback-s" + std::to_string(serial);
    // Must be worked out before published is overwritten below. A statement that ran 30 days from
    // its publishing runs 30 days from now.
    const std::optional<int64_t> lifetime =
        s.expires ? std::optional<int64_t>(*s.expires - s.published) : std::nullopt;
    s.serial = serial;
    s.published = now;
    // Fractions of a day count: 0.5 adds 43200 seconds. With neither this option nor an original
    // expiry, the new statement has none either.
    if (o_.expiresInDays)
      s.expires = now + static_cast<int64_t>(*o_.expiresInDays * 86400);
    else if (lifetime)
      s.expires = now + *lifetime;
    // Filled step by step through Place and the statement's writing; Commit comes last, when the
    // content is complete.
    ReleaseTree::Draft draft(tree, id);
    int files = 0;
    int64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      if (!e.is_regular_file()) continue;
      // Forward slashes on every platform, relative to the release's own folder.
      const std::string rel = fs::relative(e.path(), from).generic_string();
      // The old statement carries the old serial; the new one is written after the loop.
      if (rel == update::ReleaseStatement::kServerName) continue;
      platform::Sha256 sha;
      std::ifstream in(e.path(), std::ios::binary);
      // Hashing in 1 MiB pieces keeps large files out of memory.
      std::vector<char> buffer(1 << 20);
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is usually short and sets the stream's fail state, which ends the loop;
        // gcount still tells how many bytes it brought, so the tail is hashed.
        sha.Update(buffer.data(), static_cast<size_t>(in.gcount()));
      }
      // Reaching the end sets eofbit and failbit as a matter of course; badbit is the one that
      // tells a read error.
      if (in.bad()) throw std::runtime_error("cannot read " + e.path().string());
      draft.Place(e.path(), sha.FinishHex(), rel);
    }
    // The totals come from the statement's own list of files, not from the walk above.
    for (const auto& [path, file] : s.files) {
      ++files;
      bytes += file.size;
    }
    platform::WriteFileAtomically(
        draft.Content() + std::string(update::ReleaseStatement::kServerName), s.Sign(keys));
    // The last value names the source release, which the table keeps as the release it came from.
    ReleaseInfo info{id, s.version, serial, s.product, s.agent, now, files, bytes, source.id};
    draft.Commit(info);
    Release r{id, s.version, serial, source.id, now, 0, ""};
    changes.statements.push_back(SaveRelease(r));
    changes.notes.push_back("release " + source.id + " is re-signed as " + id + " (serial " +
                            std::to_string(serial) + ", the same files) in " +
                            tree.FolderOf(id).string());
    table_.releases.push_back(r);
    return r;
  }

  void Print(const std::string& command, const Changes& changes) {
    // JSON mode prints a single document, so notes go inside it rather than on lines of their own.
    if (o_.json) {
      JsonValue root;
      root.Add("command", command);
      platform::JsonArray list;
      for (const auto& [before, after] : changes.tracks) {
        JsonValue item;
        item.Add("before", TrackJson(before));
        item.Add("after", TrackJson(after));
        list.push_back(std::move(item));
      }
      root.Add("tracks", std::move(list));
      platform::JsonArray notes;
      for (const std::string& n : changes.notes) notes.emplace_back(n);
      root.Add("notes", std::move(notes));
      std::printf("%s\n", platform::WriteJson(root).c_str());
      return;
    }
    // Channel names, ids and reasons come from the command line or the database, so text output
    // passes through Printable before it reaches the terminal.
    for (const std::string& n : changes.notes) std::printf("%s\n", Printable(n).c_str());
    for (const auto& [before, after] : changes.tracks)
      std::printf("%s: %s (was: %s)\n", Printable(TrackName(after)).c_str(),
                  Printable(TrackText(after)).c_str(), Printable(TrackText(before)).c_str());
  }

  // failedDevices counts devices with at least one failed start and failedStarts the starts
  // themselves: a device that failed three times adds 1 and 3.
  struct Stats {
    int64_t answered = 0, took = 0, started = 0, failedDevices = 0, failedStarts = 0,
            rolledBack = 0;
  };

  int List() {
    std::map<std::string, Stats> stats;
    // Stats is filled by position, so the order of the selected columns and of its fields must
    // change together.
    for (const SqlRow& r : db_->Query(
             "SELECT release_id, COUNT(*), SUM(took), SUM(CASE WHEN ok_starts > 0 THEN 1 ELSE 0 "
             "END), SUM(CASE WHEN failed_starts > 0 THEN 1 ELSE 0 END), SUM(failed_starts), "
             "SUM(rolled_back) FROM device_release GROUP BY release_id"))
      stats[r.Text(0)] = {r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6)};
    // Releases with a folder under --content that no command has registered yet; without --content
    // it stays empty.
    std::vector<ReleaseInfo> unlisted;
    if (!o_.content.empty())
      for (const ReleaseInfo& info : ReleaseTree(o_.content).List())
        if (!table_.FindRelease(info.id)) unlisted.push_back(info);
    if (o_.json) {
      JsonValue root;
      platform::JsonArray tracks;
      for (const Track& t : table_.tracks) tracks.push_back(TrackJson(t));
      root.Add("tracks", std::move(tracks));
      platform::JsonArray releases;
      for (const Release& r : table_.releases) {
        // Indexing the map gives zeros for a release that has no device rows.
        const Stats s = stats[r.id];
        JsonValue item;
        item.Add("id", r.id);
        item.Add("version", r.version);
        item.Add("serial", r.serial);
        item.Add("from", TextOrNull(r.from));
        JsonValue halted;
        if (r.haltedAt > 0) {
          halted.Add("at", UtcText(r.haltedAt));
          halted.Add("reason", r.haltReason);
        }
        item.Add("halted", std::move(halted));
        JsonValue devices;
        devices.Add("answered", s.answered);
        devices.Add("took", s.took);
        devices.Add("started", s.started);
        // Here the number of devices with a failed start; the field of the same name on the
        // release itself is the total of failed starts.
        devices.Add("failedStarts", s.failedDevices);
        devices.Add("rolledBack", s.rolledBack);
        item.Add("devices", std::move(devices));
        item.Add("failedStarts", s.failedStarts);
        releases.push_back(std::move(item));
      }
      root.Add("releases", std::move(releases));
      platform::JsonArray others;
      for (const ReleaseInfo& info : unlisted) others.emplace_back(info.id);
      root.Add("notInTable", std::move(others));
      std::printf("%s\n", platform::WriteJson(root).c_str());
      return 0;
    }
    // The column widths are repeated in the row format below and must be changed in both.
    std::printf("%-14s %-16s %-18s %-18s %7s  %s\n", "channel", "app versions", "current",
                "candidate", "share", "halt rule");
    for (const Track& t : table_.tracks) {
      const std::string range = AppVersionRangeText(t);
      const std::string rule = t.haltShareBasisPoints > 0
                                   ? "above " + PercentText(t.haltShareBasisPoints) + " of " +
                                         std::to_string(t.haltMinDevices) + "+ devices"
                                   : "-";
      // The temporary strings behind these c_str() calls live until the end of the whole call, so
      // the pointers hold while printf reads them.
      std::printf("%-14s %-16s %-18s %-18s %7s  %s\n", Printable(t.channel).c_str(),
                  range.empty() ? "all" : Printable(range).c_str(),
                  t.current.empty() ? "-" : t.current.c_str(),
                  t.candidate.empty() ? "-" : t.candidate.c_str(),
                  t.candidate.empty() ? "-" : PercentText(t.shareBasisPoints).c_str(),
                  rule.c_str());
    }
    std::printf("\n%-18s %-10s %6s %9s %6s %8s %14s %11s  %s\n", "release", "version", "serial",
                "answered", "took", "started", "failed starts", "rolled back", "halted");
    for (const Release& r : table_.releases) {
      const Stats s = stats[r.id];
      const std::string failed =
          std::to_string(s.failedDevices) + " (" + std::to_string(s.failedStarts) + ")";
      // The casts are needed because int64_t is long on some platforms, while %lld expects long
      // long. The version is cut to 8 characters to fit its column.
      std::printf("%-18s %-10s %6lld %9lld %6lld %8lld %14s %11lld  %s\n", r.id.c_str(),
                  r.version.substr(0, 8).c_str(), static_cast<long long>(r.serial),
                  static_cast<long long>(s.answered), static_cast<long long>(s.took),
                  static_cast<long long>(s.started), failed.c_str(),
                  static_cast<long long>(s.rolledBack),
                  r.haltedAt > 0 ? (UtcText(r.haltedAt) + ": " + r.haltReason).c_str() : "-");
    }
    for (const ReleaseInfo& info : unlisted)
      std::printf("%-18s %-10s %6lld  (under --content, not in the table yet)\n", info.id.c_str(),
                  info.version.substr(0, 8).c_str(), static_cast<long long>(info.serial));
    return 0;
  }

  // Held by reference: the options must outlive this object.
  const ReleaseCommandOptions& o_;
  std::unique_ptr<SqlConnection> db_;
  // A working copy read once by Run. Releases added during a command appear here, but tracks keep
  // the state they were read in.
  ReleaseTable table_;
};

// Each subcommand binds the same fields; that works because only one of them is parsed per run.
void CommonOptions(CLI::App* sub, ReleaseCommandOptions& o) {
  sub->add_option("--db", o.db,
                  "The telemetry database serve uses: a SQLite file or postgresql://…")
      ->capture_default_str();
  sub->add_option("--content", o.content,
                  "The content root that publish --release wrote the releases under")
      ->check(CLI::ExistingDirectory);
  sub->add_flag("--json", o.json, "Print what changed (or the table) as JSON");
}

// A CLI11 validator accepts a value by returning an empty string, the same convention
// ReleaseIdRefusal follows. A malformed id is thus turned down at parsing, before a database is
// opened.
CLI::Validator IdCheck() {
  return CLI::Validator([](const std::string& v) { return ReleaseIdRefusal(v); }, "ID");
}
}  // namespace

// The options are bound by reference, so o must stay in place until parsing and RunRelease are
// done.
void AddReleaseCommand(CLI::App& app, ReleaseCommandOptions& o) {
  CLI::App* release = app.add_subcommand(
      "release", "Steer devices between releases: list, rollout, promote, halt, rollback");
  o.command = release;
  // Exactly one subcommand, which Run relies on when it picks a branch.
  release->require_subcommand(1);
  o.list = release->add_subcommand(
      "list",
      "The release table: each channel's current release and candidate, and per "
      "release the devices answered, those that took it, failed starts and rollbacks");
  CommonOptions(o.list, o);

  o.rollout = release->add_subcommand(
      "rollout", "Make a release the candidate of a channel for a share of its devices");
  o.rollout->add_option("ID", o.id, "The release (publish --release ID)")
      ->required()
      ->check(IdCheck());
  o.rollout->add_option("--percent", o.percent, "Share of the channel's devices, 0 to 100")
      ->required()
      ->check(CLI::Range(0.0, 100.0));
  o.rollout->add_option("--channel", o.channel,
                        "The channel (the query's channelId); \"*\" (the default for a new "
                        "candidate) serves every channel without a track of its own");
  o.rollout->add_option(
      "--app-versions", o.appVersions,
      "Only devices of these app versions (appVer): FROM..TO, FROM.., ..TO or one");
  o.rollout
      ->add_option("--halt-if-rollback-share", o.haltShare,
                   "Halt the candidate when more than this percent of the devices that took it "
                   "rolled back or failed to start")
      ->check(CLI::Range(0.0, 100.0));
  // At least 1 device and at most 2 to the power of 40; the default shown in the help is the
  // struct's initial value.
  o.rollout
      ->add_option("--halt-min-devices", o.haltMinDevices,
                   "The halt rule waits for this many devices that took the candidate")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  CommonOptions(o.rollout, o);

  o.promote = release->add_subcommand(
      "promote", "Make a release the current one of a channel (all its devices)");
  o.promote->add_option("ID", o.id, "The release")->required()->check(IdCheck());
  // Here --to names the channel, whereas in rollback it names the release and the channel is
  // positional.
  o.promote->add_option("--to", o.channel, "The channel (\"*\": every other channel)")->required();
  o.promote->add_option("--app-versions", o.appVersions, "Only devices of these app versions");
  CommonOptions(o.promote, o);

  o.halt = release->add_subcommand("halt", "Stop a candidate: its share goes to 0");
  o.halt->add_option("ID", o.id, "The release")->required()->check(IdCheck());
  CommonOptions(o.halt, o);

  o.rollback = release->add_subcommand(
      "rollback",
      "Point a channel's devices back to an earlier release (re-signed under a new "
      "serial when it is signed)");
  o.rollback->add_option("CHANNEL", o.channel, "The channel")->required();
  o.rollback->add_option("--to", o.id, "The earlier release")->required()->check(IdCheck());
  o.rollback->add_option("--app-versions", o.appVersions, "Only devices of these app versions");
  // Optional at parsing, because whether a new serial is needed is known only once Rollback has
  // compared serials.
  o.rollback
      ->add_option("--sign-key", o.signKeys,
                   "Private key (from hotlaunch keygen) to re-sign a signed release with")
      ->check(CLI::ExistingFile);
  o.rollback
      ->add_option("--expires-in", o.expiresInDays,
                   "Days until the re-signed statement expires (default: the original's span)")
      ->check(CLI::Range(0.0, 36500.0));
  CommonOptions(o.rollback, o);
  release->footer(
      "Exit codes:\n"
      "  0  done (what changed is printed)\n"
      "  2  bad options, or nothing changed (the message says why)");
}

int RunRelease(const ReleaseCommandOptions& options) {
  try {
    // Built inside the try so that a database that can't be opened or migrated also ends in a
    // message and exit code 2.
    Steering steering(options);
    return steering.Run();
  } catch (const std::exception& e) {
    // Goes to stderr, so a script reading JSON from stdout never finds an error message in it.
    std::fprintf(stderr, "hotlaunch release: %s\n", PrintableLines(e.what()).c_str());
    return 2;
  }
}

}  // namespace hotlaunch::tools
