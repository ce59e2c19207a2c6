#include "sqlite/snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace common::sqlite {
namespace {

// What tells that a file at rest was written: any write changes its modification time or size, a replacement
// its identity.
struct FileState {
    std::optional<platform::FileTime> mtime;
    std::optional<std::uint64_t> size;
    std::optional<platform::FileIdentity> identity;
    bool operator==(const FileState&) const = default;
};
FileState file_state(const std::filesystem::path& path) {
    return {platform::modification_time(path), platform::file_size(path), platform::file_identity(path)};
}

// Whether the log may hold committed rows that the database file lacks. Our connections leave -wal and -shm in
// place on close, so a -shm says the log is in play; a log with bytes in it may hold rows even when -shm is gone
// (lost in a crash, or removed by hand). Only a database with no -shm and an empty or missing log is at rest and
// can be read as a file alone.
bool in_use(const std::filesystem::path& path) {
    if (platform::exists(path.string() + "-shm")) return true;
    auto log = platform::file_size(path.string() + "-wal");
    return log && *log > 0;
}

constexpr int kRestTries = 3;

}  // namespace

Result<void> read_existing(const std::filesystem::path& path, const std::function<Result<void>(Db&)>& read) {
    auto missing = [&] {
        return std::unexpected(platform::Error{path.string() + " does not exist", platform::ErrorKind::NotFound});
    };
    for (int attempt = 0; attempt < kRestTries; ++attempt) {
        // A database in use (nearly always: -shm stays) needs only to exist; its state is looked at for the
        // immutable read alone.
        if (in_use(path)) {
            if (!platform::exists(path)) return missing();
            auto db = Db::open_read_only(path);
            auto done = db ? read(*db) : Result<void>(std::unexpected(db.error()));
            // A connection that checkpoints on close may have closed since the look above and taken -shm with it
            // (leaving an empty -wal, which reads as a database at rest): look again.
            if (done || in_use(path)) return done;
            continue;
        }
        auto before = file_state(path);
        if (!before.mtime) return missing();
        // A writer may have connected since the look above: its checkpoint could be half done in `before`.
        if (in_use(path)) continue;
        Result<void> done;
        {
            auto db = Db::open_immutable(path);
            if (!db) return std::unexpected(db.error());
            done = read(*db);
        }
        // A writer that opened after the look above writes into its own new -wal; only a checkpoint, which
        // changes the file, could have torn what was read.
        if (file_state(path) == before) return done;
    }
    return std::unexpected(platform::Error{path.string() + " changed on every read"});
}

}  // namespace common::sqlite
