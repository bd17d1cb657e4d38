// Schema, version 2 (PRAGMA user_version):
//
//   operations(op_index PRIMARY KEY, generation, image_name BLOB, entry_status,
//              status, finished_ms, failure BLOB, started_ms)
//   findings(op_index, feature_index, cap_index, feature_name BLOB,
//            cap_name BLOB, cap_req, kind), PRIMARY KEY of the three keys
//
// finished_ms is 0 while the check is in progress; started_ms is when the
// ADD was committed, 0 when not known. Version 1 had no started_ms: a
// version-1 file (a device that ran an earlier service) is read as it is and
// then migrated in place in one transaction, the column added with 0 in
// every row, so its checks are kept and their start times read unknown.
// Texts are stored as BLOBs, byte for byte, since they may hold any bytes. Reading back checks
// every value against the ranges the store itself produces; anything else
// means the file is not what this service wrote, and it is moved aside.
#include "operation_database.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


#include "check/finding_text.h"
#include "daemon_log.h"
#include "wire_codec.h"

namespace imagecheckd {
namespace {

constexpr int kSchemaVersion = 2;
constexpr int kSchemaVersionWithoutStart = 1;
constexpr size_t kMaxNameBytes = 4096;  // far above what a catalog holds; a bound on what is read back
constexpr size_t kMaxFailureBytes = 4096;

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS operations("
    " op_index INTEGER PRIMARY KEY, generation INTEGER NOT NULL, image_name BLOB NOT NULL,"
    " entry_status INTEGER NOT NULL, status INTEGER NOT NULL, finished_ms INTEGER NOT NULL,"
    " failure BLOB NOT NULL, started_ms INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS findings("
    " op_index INTEGER NOT NULL, feature_index INTEGER NOT NULL, cap_index INTEGER NOT NULL,"
    " feature_name BLOB NOT NULL, cap_name BLOB NOT NULL, cap_req INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " PRIMARY KEY(op_index, feature_index, cap_index)) WITHOUT ROWID;";

// Why an attempt to open failed: the file is damaged (move it aside), or
// it cannot be used at all (stop).
enum class OpenFault { None, Damaged, Unusable };

struct Attempt {
    OpenFault fault = OpenFault::None;
    std::string why;
};

bool is_damage(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT;
}

Attempt failed(sqlite3 *db, int rc, const std::string &what) {
    Attempt a;
    a.fault = is_damage(rc) ? OpenFault::Damaged : OpenFault::Unusable;
    a.why = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return a;
}

Attempt damaged(const std::string &why) { return Attempt{OpenFault::Damaged, why}; }

// A report of SQLite's for a log line: lines joined with "; ", other
// control bytes as '?', at most `max` bytes.
std::string one_line(const std::string &text, size_t max) {
    std::string out;
    for (char c : text) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        if (c == '\n') {
            out += "; ";
        } else {
            out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
        }
    }
    return out;
}

std::string_view blob_of(sqlite3_stmt *stmt, int column) {
    const void *data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return data == nullptr ? std::string_view() : std::string_view(static_cast<const char *>(data), size);
}

bool in_range(sqlite3_stmt *stmt, int column, int64_t min, int64_t max, int64_t *out) {
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return false;
    *out = sqlite3_column_int64(stmt, column);
    return *out >= min && *out <= max;
}

bool is_text(sqlite3_stmt *stmt, int column, size_t max) {
    const int type = sqlite3_column_type(stmt, column);
    return (type == SQLITE_BLOB || type == SQLITE_TEXT) && static_cast<size_t>(sqlite3_column_bytes(stmt, column)) <= max;
}

// `with_start`: the operations table has started_ms (version 2); without
// it every start time reads 0.
Attempt read_operations(sqlite3 *db, bool with_start, std::vector<LoadedOperation> *out) {
    sqlite3_stmt *stmt = nullptr;
    const std::string select = std::string(
                                   "SELECT op_index, generation, image_name, entry_status, status, finished_ms, "
                                   "failure, ") +
                               (with_start ? "started_ms" : "0") + " FROM operations ORDER BY op_index";
    int rc = sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return damaged(std::string("operations table: ") + sqlite3_errmsg(db));
    std::map<uint32_t, size_t> position;
    Attempt result;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        LoadedOperation op;
        int64_t index, generation, entry_status, status, finished_ms, started_ms;
        if (!in_range(stmt, 0, 1, UINT32_MAX, &index) || !in_range(stmt, 1, 1, INT64_MAX, &generation) ||
            !in_range(stmt, 3, INT32_MIN, INT32_MAX, &entry_status) || !in_range(stmt, 4, 1, 4, &status) ||
            !in_range(stmt, 5, 0, INT64_MAX, &finished_ms) || !in_range(stmt, 7, 0, INT64_MAX, &started_ms) ||
            !is_text(stmt, 2, kMaxImageNameBytes) || !is_text(stmt, 6, kMaxFailureBytes) ||
            (finished_ms == 0) != (status == static_cast<int64_t>(CheckStatus::InProgress))) {
            result = damaged("operation row " + std::to_string(sqlite3_column_int64(stmt, 0)) + " holds values out of range");
            break;
        }
        op.index = static_cast<uint32_t>(index);
        op.generation = static_cast<uint64_t>(generation);
        op.image_name = std::string(blob_of(stmt, 2));
        op.entry_status = static_cast<int32_t>(entry_status);
        op.status = static_cast<int32_t>(status);
        op.finished_ms = finished_ms;
        op.failure = std::string(blob_of(stmt, 6));
        op.started_ms = started_ms;
        position[op.index] = out->size();
        out->push_back(std::move(op));
    }
    if (result.fault == OpenFault::None && rc != SQLITE_DONE) result = failed(db, rc, "reading operations");
    sqlite3_finalize(stmt);
    if (result.fault != OpenFault::None) return result;

    rc = sqlite3_prepare_v2(db,
                            "SELECT op_index, feature_index, cap_index, feature_name, cap_name, cap_req, kind "
                            "FROM findings ORDER BY op_index, feature_index, cap_index",
                            -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return damaged(std::string("findings table: ") + sqlite3_errmsg(db));
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        int64_t index, feature, cap, req, kind;
        const bool valid = in_range(stmt, 0, 1, UINT32_MAX, &index) && in_range(stmt, 1, 0, UINT32_MAX, &feature) &&
                           in_range(stmt, 2, 0, UINT32_MAX, &cap) && in_range(stmt, 5, 0, 255, &req) &&
                           in_range(stmt, 6, 0, 255, &kind) && is_text(stmt, 3, kMaxNameBytes) &&
                           is_text(stmt, 4, kMaxNameBytes);
        const auto owner = valid ? position.find(static_cast<uint32_t>(index)) : position.end();
        if (owner == position.end() || (*out)[owner->second].finished_ms == 0) {
            result = damaged("a finding of operation " + std::to_string(sqlite3_column_int64(stmt, 0)) +
                             " holds values out of range or belongs to no finished operation");
            break;
        }
        (*out)[owner->second].findings.push_back(LoadedFinding{
            static_cast<uint32_t>(feature), static_cast<uint32_t>(cap), std::string(blob_of(stmt, 3)),
            std::string(blob_of(stmt, 4)), static_cast<uint8_t>(req), static_cast<uint8_t>(kind)});
    }
    if (result.fault == OpenFault::None && rc != SQLITE_DONE) result = failed(db, rc, "reading findings");
    sqlite3_finalize(stmt);
    return result;
}

int exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The first text column of the first row of `sql`.
std::optional<std::string> query_text(sqlite3 *db, const char *sql, int *rc) {
    sqlite3_stmt *stmt = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (*rc != SQLITE_OK) return std::nullopt;
    std::optional<std::string> out;
    *rc = sqlite3_step(stmt);
    if (*rc == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(stmt, 0);
        out = text == nullptr ? "" : reinterpret_cast<const char *>(text);
        *rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return out;
}

Attempt prepare_statements(OperationDatabase *d) {
    struct Statement {
        sqlite3_stmt **slot;
        const char *sql;
    } statements[] = {
        {&d->insert_operation,
         "INSERT OR REPLACE INTO operations(op_index, generation, image_name, entry_status, status, finished_ms, "
         "failure, started_ms) VALUES(?1, ?2, ?3, ?4, 1, 0, x'', ?5)"},
        {&d->update_outcome, "UPDATE operations SET status = ?2, finished_ms = ?3, failure = ?4 WHERE op_index = ?1"},
        {&d->insert_finding,
         "INSERT INTO findings(op_index, feature_index, cap_index, feature_name, cap_name, cap_req, kind) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&d->delete_findings, "DELETE FROM findings WHERE op_index = ?1"},
        {&d->delete_operation, "DELETE FROM operations WHERE op_index = ?1"},
    };
    for (const Statement &s : statements) {
        const int rc = sqlite3_prepare_v3(d->db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.slot, nullptr);
        if (rc != SQLITE_OK) return damaged(std::string("schema: ") + sqlite3_errmsg(d->db));
    }
    return {};
}

// Version 1 to 2: started_ms added, 0 (not known) in every row; all of it
// or nothing.
Attempt migrate_to_start_times(sqlite3 *db) {
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return failed(db, rc, "migrating to schema version 2");
    rc = exec(db, "ALTER TABLE operations ADD COLUMN started_ms INTEGER NOT NULL DEFAULT 0");
    if (rc == SQLITE_OK) rc = exec(db, "PRAGMA user_version = 2");
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc == SQLITE_OK) return {};
    // A schema error here (the column is there already) means a schema of
    // another kind: damage. Anything else (a full disk) means unusable.
    Attempt a = (rc & 0xff) == SQLITE_ERROR
                    ? damaged(std::string("migrating to schema version 2: ") + sqlite3_errmsg(db))
                    : failed(db, rc, "migrating to schema version 2");
    exec(db, "ROLLBACK");
    return a;
}

Attempt attempt_open(OperationDatabase *d, std::vector<LoadedOperation> *loaded) {
    // SQLite's own locks are fcntl locks, which flock does not touch.
    d->lock_fd = ::open(d->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (d->lock_fd < 0) return Attempt{OpenFault::Unusable, std::string("cannot open: ") + std::strerror(errno)};
    if (::flock(d->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        return Attempt{OpenFault::Unusable, errno == EWOULDBLOCK ? "database is locked by another process"
                                                                 : std::string("cannot lock: ") + std::strerror(errno)};
    }
    int rc = sqlite3_open_v2(d->path.c_str(), &d->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return failed(d->db, rc, "cannot open");
    sqlite3_extended_result_codes(d->db, 1);
    // Exclusive before WAL: the WAL index lives in this process's memory
    // (no -shm file), and SQLite's own checkpoints after a commit always
    // complete, so the WAL starts over and stays small.
    if ((rc = exec(d->db, "PRAGMA locking_mode = EXCLUSIVE")) != SQLITE_OK) return failed(d->db, rc, "locking");
    // Everything is checked before anything is written, so that a damaged
    // file is moved aside exactly as it was found.
    const auto check = query_text(d->db, "PRAGMA quick_check", &rc);
    if (rc != SQLITE_OK) return failed(d->db, rc, "cannot use it");
    if (check != "ok") return damaged("quick check: " + one_line(check.value_or(""), 200));
    const auto version = query_text(d->db, "PRAGMA user_version", &rc);
    if (rc != SQLITE_OK) return failed(d->db, rc, "user_version");
    const bool to_migrate = version == std::to_string(kSchemaVersionWithoutStart);
    if (version == "0") {
        const auto tables = query_text(d->db, "SELECT count(*) FROM sqlite_schema", &rc);
        if (rc != SQLITE_OK) return failed(d->db, rc, "schema");
        if (tables != "0") return damaged("tables of another schema (user_version 0)");
        if ((rc = exec(d->db, kSchema)) != SQLITE_OK) return failed(d->db, rc, "creating the tables");
        const std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        if ((rc = exec(d->db, set_version.c_str())) != SQLITE_OK) return failed(d->db, rc, "user_version");
    } else if (version != std::to_string(kSchemaVersion) && !to_migrate) {
        return damaged("schema version " + version.value_or("?") + ", expected " + std::to_string(kSchemaVersion));
    }
    const auto mode = query_text(d->db, "PRAGMA journal_mode = WAL", &rc);
    if (rc != SQLITE_OK) return failed(d->db, rc, "cannot use it");
    if (mode != "wal") return Attempt{OpenFault::Unusable, "cannot switch to WAL mode (got " + mode.value_or("") + ")"};
    if ((rc = exec(d->db, "PRAGMA synchronous = NORMAL")) != SQLITE_OK) return failed(d->db, rc, "synchronous");
    Attempt a = read_operations(d->db, !to_migrate, loaded);
    if (a.fault != OpenFault::None) return a;
    // Migrated only once its rows were read and found sound, so that a
    // damaged file is moved aside as it was found.
    if (to_migrate && (a = migrate_to_start_times(d->db)).fault != OpenFault::None) return a;
    return prepare_statements(d);
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves the database and its WAL aside. Returns the new name, or "" with
// the reason in `error`.
std::string move_aside(const std::string &path, std::string *error) {
    std::string target = path + ".damaged-" + utc_stamp();
    for (int n = 2; exists(target) && n < 1000; ++n) target = path + ".damaged-" + utc_stamp() + "-" + std::to_string(n);
    if (::rename(path.c_str(), target.c_str()) != 0) {
        *error = "cannot move " + path + " aside to " + target + ": " + std::strerror(errno);
        return "";
    }
    for (const char *suffix : {"-wal", "-shm"}) {
        const std::string from = path + suffix;
        if (exists(from) && ::rename(from.c_str(), (target + suffix).c_str()) != 0) {
            log_line("database: cannot move %s aside: %s", from.c_str(), std::strerror(errno));
        }
    }
    return target;
}

bool step_done(sqlite3_stmt *stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

void bind_blob(sqlite3_stmt *stmt, int column, std::string_view bytes) {
    sqlite3_bind_blob(stmt, column, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

// A write that fails rolls back whatever the transaction had done.
struct Transaction {
    explicit Transaction(OperationDatabase *d) : d(d) { began = exec(d->db, "BEGIN IMMEDIATE") == SQLITE_OK; }
    ~Transaction() {
        if (began && !committed) exec(d->db, "ROLLBACK");
    }
    bool commit() { return committed = began && exec(d->db, "COMMIT") == SQLITE_OK; }
    OperationDatabase *d;
    bool began = false;
    bool committed = false;
};

bool report(OperationDatabase *d, const char *what, uint32_t index) {
    log_line("database %s: cannot record %s of operation %u: %s", d->path.c_str(), what, index, sqlite3_errmsg(d->db));
    return false;
}

}  // namespace

OperationDatabase::~OperationDatabase() { close_operation_database(this); }

bool OperationDatabase::record_add(uint32_t index, uint64_t generation, std::string_view image_name,
                                   int32_t entry_status, int64_t started_ms) {
    Transaction t(this);
    if (!t.began) return report(this, "the ADD", index);
    sqlite3_bind_int64(delete_findings, 1, index);
    if (!step_done(delete_findings)) return report(this, "the ADD", index);
    sqlite3_bind_int64(insert_operation, 1, index);
    sqlite3_bind_int64(insert_operation, 2, static_cast<int64_t>(generation));
    bind_blob(insert_operation, 3, image_name);
    sqlite3_bind_int64(insert_operation, 4, entry_status);
    sqlite3_bind_int64(insert_operation, 5, started_ms);
    if (!step_done(insert_operation) || !t.commit()) return report(this, "the ADD", index);
    return true;
}

bool OperationDatabase::record_outcome(uint32_t index, const JournalOutcome &outcome) {
    Transaction t(this);
    if (!t.began) return report(this, "the outcome", index);
    sqlite3_bind_int64(update_outcome, 1, index);
    sqlite3_bind_int64(update_outcome, 2, outcome.status);
    sqlite3_bind_int64(update_outcome, 3, outcome.finished_ms);
    bind_blob(update_outcome, 4, outcome.failure);
    if (!step_done(update_outcome)) return report(this, "the outcome", index);
    sqlite3_bind_int64(delete_findings, 1, index);
    if (!step_done(delete_findings)) return report(this, "the outcome", index);
    sqlite3_bind_int64(insert_finding, 1, index);
    for (const StoredFinding &f : *outcome.findings) {
        sqlite3_bind_int64(insert_finding, 2, f.feature_index);
        sqlite3_bind_int64(insert_finding, 3, f.cap_index);
        bind_blob(insert_finding, 4, (*outcome.names)[f.feature_name]);
        bind_blob(insert_finding, 5, (*outcome.names)[f.cap_name]);
        sqlite3_bind_int64(insert_finding, 6, f.cap_req);
        sqlite3_bind_int64(insert_finding, 7, f.kind);
        if (!step_done(insert_finding)) return report(this, "the outcome", index);
    }
    if (!t.commit()) return report(this, "the outcome", index);
    return true;
}

bool OperationDatabase::record_delete(const std::vector<uint32_t> &indexes) {
    Transaction t(this);
    const uint32_t first = indexes.empty() ? 0 : indexes.front();
    if (!t.began) return report(this, "the removal", first);
    for (uint32_t index : indexes) {
        sqlite3_bind_int64(delete_findings, 1, index);
        sqlite3_bind_int64(delete_operation, 1, index);
        if (!step_done(delete_findings) || !step_done(delete_operation)) return report(this, "the removal", index);
    }
    if (!t.commit()) return report(this, "the removal", first);
    return true;
}

void close_operation_database(OperationDatabase *d) {
    for (sqlite3_stmt **s : {&d->insert_operation, &d->update_outcome, &d->insert_finding, &d->delete_findings,
                             &d->delete_operation}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    // Closing checkpoints the WAL and removes it.
    if (d->db != nullptr) sqlite3_close(d->db);
    d->db = nullptr;
    if (d->lock_fd >= 0) ::close(d->lock_fd);
    d->lock_fd = -1;
}

bool attach_operation_database(const std::string &path, OperationDatabase *d, OperationStore *store,
                               std::string *error) {
    std::vector<LoadedOperation> loaded;
    if (!open_operation_database(path, d, &loaded, error)) return false;
    const size_t operations = loaded.size();
    const size_t queued = store_load(*store, std::move(loaded));
    store->journal = d;
    log_line("database %s: %zu operation(s) read back, %zu in progress queued again; %zu of max_findings_bytes (%zu) "
             "held",
             path.c_str(), operations, queued, store_held_bytes(*store), store->limits.max_findings_bytes);
    return true;
}

bool open_operation_database(const std::string &path, OperationDatabase *d, std::vector<LoadedOperation> *loaded,
                             std::string *error) {
    d->path = path;
    loaded->clear();
    Attempt a = attempt_open(d, loaded);
    if (a.fault == OpenFault::Damaged) {
        close_operation_database(d);
        loaded->clear();
        const std::string aside = move_aside(path, error);
        if (aside.empty()) return false;
        log_line("database %s is damaged (%s); moved aside to %s; starting with an empty one", path.c_str(),
                 a.why.c_str(), aside.c_str());
        a = attempt_open(d, loaded);
    }
    if (a.fault != OpenFault::None) {
        *error = "database " + path + ": " + a.why;
        close_operation_database(d);
        loaded->clear();
        return false;
    }
    return true;
}

}  // namespace imagecheckd
