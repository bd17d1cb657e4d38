// The durable copy of the operation store: an SQLite database in WAL mode
// that the store writes through (OperationJournal) and that is read back,
// whole, once at start. Reads never come here; memory answers them.
//
// Each change is one transaction: an ADD (the operation in progress and the
// time it was committed), an outcome (status, finishing time, failure text
// and all findings together), a DELETE or an ageing (several operations at
// once). A crash at any point
// leaves every check either as it was before its transaction or as after it,
// never half-written. synchronous=NORMAL: a committed transaction survives
// a crash of the service; a power loss may lose the last ones, never the
// database's consistency. One connection, in locking_mode EXCLUSIVE: the
// WAL index lives in this process's memory, and SQLite's own checkpoint
// after a commit (every 1000 WAL pages) completes, so the WAL starts over
// and stays small. The file is also locked for the process (flock), so a
// second service on the same file refuses to start with a clear message.
//
// A file of the previous schema version is migrated in place, its rows kept.
// A damaged file (not a database, failing SQLite's quick check, an unknown
// schema, values out of range) is reported and moved aside, with its WAL,
// to PATH.damaged-<UTC time>, and an empty database takes its place: it is
// never emptied in place. A file that cannot be opened at all (missing
// directory, no permission, locked by another process) stops the start.
//
// Not thread-safe by itself: the store calls it under its change mutex.
#ifndef IMAGECHECKD_OPERATION_DATABASE_H
#define IMAGECHECKD_OPERATION_DATABASE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operation_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace imagecheckd {

struct OperationDatabase final : OperationJournal {
    ~OperationDatabase() override;

    bool record_add(uint32_t index, uint64_t generation, std::string_view image_name, int32_t entry_status,
                    int64_t started_ms) override;
    bool record_outcome(uint32_t index, const JournalOutcome &outcome) override;
    bool record_delete(const std::vector<uint32_t> &indexes) override;

    std::string path;
    int lock_fd = -1;  // flock'ed for the process
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert_operation = nullptr;
    sqlite3_stmt *update_outcome = nullptr;
    sqlite3_stmt *insert_finding = nullptr;
    sqlite3_stmt *delete_findings = nullptr;
    sqlite3_stmt *delete_operation = nullptr;
};

// Opens the database at `path` (creating it when missing) and reads every
// operation back into *loaded. A damaged database is moved aside, logged,
// and replaced by an empty one. Returns false with a message in `error`
// when no usable database can be had.
bool open_operation_database(const std::string &path, OperationDatabase *db, std::vector<LoadedOperation> *loaded,
                             std::string *error);

// Opens the database as above, puts what it holds into `store` (which
// holds nothing yet and is not shared yet) and makes it the store's
// journal; logs what was read back. `db` must outlive the store's use.
bool attach_operation_database(const std::string &path, OperationDatabase *db, OperationStore *store,
                               std::string *error);

// Closes it; called again, or on one never opened, does nothing.
void close_operation_database(OperationDatabase *db);

}  // namespace imagecheckd

#endif
