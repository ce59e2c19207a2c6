// Reading a database without writing to it: for listings, which must leave every file as they found it.
#pragma once

#include <filesystem>
#include <functional>

#include "sqlite/db.hpp"

namespace common::sqlite {

// Runs `read` on a connection that can only read the existing database at `path`: nothing is created (no -wal,
// -shm or journal), migrated, written or checkpointed. While the database is in use (its -wal and -shm exist) the
// connection reads through them with open_read_only. At rest the file alone is the whole database: it is read
// with open_immutable and read again when its size, modification time or identity changed meanwhile (a writer
// came and went), so `read` may run more than once and must start afresh each time. NotFound when the file does
// not exist; a database that changes on every try is an error.
Result<void> read_existing(const std::filesystem::path& path, const std::function<Result<void>(Db&)>& read);

}  // namespace common::sqlite
