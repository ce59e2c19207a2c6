#include "sqlite/vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "platform/platform.hpp"

namespace common::sqlite {
namespace {

// The registered VFS first, so that the pointer SQLite hands to xOpen leads back to the base. Everything but
// xOpen and the file size is the base's own, its pAppData included, which the base's methods expect on the VFS
// they are given.
struct Shim {
    sqlite3_vfs vfs;
    sqlite3_vfs* base;
};

// ---- the log's file: the base's own, except that emptying it keeps its blocks ----

// A log as the shim hands it to SQLite; the base's file follows in the same allocation.
struct LogFile {
    sqlite3_file file;
    sqlite3_file* base;
};

constexpr int kLogHeaderBytes = 32;

sqlite3_file* base_of(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file)->base; }
const sqlite3_io_methods* methods_of(sqlite3_file* file) { return base_of(file)->pMethods; }

int log_close(sqlite3_file* file) { return methods_of(file)->xClose(base_of(file)); }
int log_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
    return methods_of(file)->xRead(base_of(file), buf, amount, offset);
}
int log_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
    return methods_of(file)->xWrite(base_of(file), buf, amount, offset);
}
// The header of a log (the WAL format's): magic, format version, page size, checkpoint sequence, two salts and
// a checksum of the 24 bytes before it, every field big-endian.
constexpr std::uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums over big-endian words
constexpr std::uint32_t kLogVersion = 3007000;

std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
void put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The log's checksum over `bytes` (a multiple of 8), its words read in the order the magic names.
void log_checksum(const unsigned char* bytes, int size, bool big_endian, std::uint32_t out[2]) {
    std::uint32_t s1 = 0, s2 = 0;
    auto word = [&](const unsigned char* p) {
        return big_endian ? get32(p)
                          : std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    };
    for (int i = 0; i < size; i += 8) {
        s1 += word(bytes + i) + s2;
        s2 += word(bytes + i + 4) + s1;
    }
    out[0] = s1;
    out[1] = s2;
}

// A truncating checkpoint empties the log after every frame reached the synced database. Cut to nothing, the log
// would grow again with every commit after it, and a sync that extends a file also writes its inode. Instead
// its header is replaced by that of a log without frames: the same magic and page size, checkpoint sequence 0 and
// fresh random salts, as SQLite's own first commit after a truncation writes it. No frame behind it carries those
// salts, so every reader finds none, and one that remembers the old salts sees that the log changed; the next
// commit writes its header and frames over the old blocks. Whichever header a crash leaves, the frames behind it
// are already in the database. A header that is not a log's is truncated as asked.
int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
    unsigned char header[kLogHeaderBytes];
    if (size != 0 || methods_of(file)->xRead(base_of(file), header, kLogHeaderBytes, 0) != SQLITE_OK ||
        (get32(header) & ~1u) != kLogMagic) {
        return methods_of(file)->xTruncate(base_of(file), size);
    }
    put32(header + 4, kLogVersion);
    put32(header + 12, 0);
    sqlite3_randomness(8, header + 16);
    std::uint32_t sum[2];
    log_checksum(header, 24, (get32(header) & 1u) != 0, sum);
    put32(header + 24, sum[0]);
    put32(header + 28, sum[1]);
    return methods_of(file)->xWrite(base_of(file), header, kLogHeaderBytes, 0);
}
int log_sync(sqlite3_file* file, int flags) { return methods_of(file)->xSync(base_of(file), flags); }
int log_file_size(sqlite3_file* file, sqlite3_int64* size) { return methods_of(file)->xFileSize(base_of(file), size); }
int log_lock(sqlite3_file* file, int level) { return methods_of(file)->xLock(base_of(file), level); }
int log_unlock(sqlite3_file* file, int level) { return methods_of(file)->xUnlock(base_of(file), level); }
int log_check_reserved(sqlite3_file* file, int* out) {
    return methods_of(file)->xCheckReservedLock(base_of(file), out);
}
int log_file_control(sqlite3_file* file, int op, void* arg) {
    return methods_of(file)->xFileControl(base_of(file), op, arg);
}
int log_sector_size(sqlite3_file* file) { return methods_of(file)->xSectorSize(base_of(file)); }
int log_device_characteristics(sqlite3_file* file) {
    return methods_of(file)->xDeviceCharacteristics(base_of(file));
}
// SQLite maps no shared memory and fetches no pages through a log's file; they are passed on all the same.
int log_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    if (methods_of(file)->iVersion < 2) return SQLITE_IOERR;
    return methods_of(file)->xShmMap(base_of(file), page, size, extend, out);
}
int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    if (methods_of(file)->iVersion < 2) return SQLITE_IOERR;
    return methods_of(file)->xShmLock(base_of(file), offset, n, flags);
}
void log_shm_barrier(sqlite3_file* file) {
    if (methods_of(file)->iVersion >= 2) methods_of(file)->xShmBarrier(base_of(file));
}
int log_shm_unmap(sqlite3_file* file, int remove) {
    if (methods_of(file)->iVersion < 2) return SQLITE_OK;
    return methods_of(file)->xShmUnmap(base_of(file), remove);
}
int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    *out = nullptr;
    if (methods_of(file)->iVersion < 3) return SQLITE_OK;
    return methods_of(file)->xFetch(base_of(file), offset, amount, out);
}
int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    if (methods_of(file)->iVersion < 3) return SQLITE_OK;
    return methods_of(file)->xUnfetch(base_of(file), offset, page);
}

constexpr sqlite3_io_methods kLogMethods = {
    3,         log_close,       log_read,         log_write,           log_truncate,     log_sync,
    log_file_size, log_lock,    log_unlock,       log_check_reserved,  log_file_control, log_sector_size,
    log_device_characteristics, log_shm_map,      log_shm_lock,        log_shm_barrier,  log_shm_unmap,
    log_fetch, log_unfetch};

// Where the base's file begins inside ours: past our part, at an offset that keeps the base's alignment.
constexpr int kBaseOffset = static_cast<int>((sizeof(LogFile) + alignof(std::max_align_t) - 1) /
                                             alignof(std::max_align_t) * alignof(std::max_align_t));

int open_log(sqlite3_vfs* base, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* log = reinterpret_cast<LogFile*>(file);
    log->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBaseOffset);
    log->base->pMethods = nullptr;
    int rc = base->xOpen(base, name, log->base, flags, out_flags);
    // SQLite closes whatever has methods, even after a failed open: ours exactly when the base's has them.
    log->file.pMethods = log->base->pMethods != nullptr ? &kLogMethods : nullptr;
    return rc;
}

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = reinterpret_cast<Shim*>(vfs)->base;
    if (name == nullptr || (flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
    if ((flags & SQLITE_OPEN_CREATE) == 0) return open_log(base, name, file, flags, out_flags);
    const std::filesystem::path log(std::u8string(reinterpret_cast<const char8_t*>(name)));
    auto size = platform::file_size(log);
    if (size && *size > 0) {
        if (open_log(base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) return SQLITE_OK;
        if (file->pMethods != nullptr) {
            file->pMethods->xClose(file);
            file->pMethods = nullptr;
        }
    }
    const bool creating = !size && !platform::exists(log);
    int rc = open_log(base, name, file, flags, out_flags);
    // Where the system has no directory sync (Windows) this fails and changes nothing; SQLite's own sync at the
    // first commit stays in place either way.
    if (rc == SQLITE_OK && creating) (void)platform::flush_file(log.parent_path());
    return rc;
}

// SQLite's unix file system resolves a database's path one directory at a time (an lstat each, readlink for a
// link), so that a database reached through a link keeps its -wal and -shm beside the real file. It opens every
// file with O_NOFOLLOW all the same. An absolute path in plain form is taken as it is instead: links among its
// directories still lead to the one real directory, where the side files then lie too, and a database file that
// is itself a link is refused rather than followed. Anything else (a relative path, "." or "..") is the base's.
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    sqlite3_vfs* base = reinterpret_cast<Shim*>(vfs)->base;
    const std::string_view path(name);
    auto plain = [&] {
        if (!path.starts_with('/') || path.size() >= static_cast<std::size_t>(size)) return false;
        for (std::size_t at = 0; at < path.size();) {
            auto end = std::min(path.find('/', at + 1), path.size());
            auto part = path.substr(at + 1, end - at - 1);
            if (part.empty() || part == "." || part == "..") return false;
            at = end;
        }
        return true;
    };
    if (std::string_view(base->zName) != "unix" || !plain()) return base->xFullPathname(base, name, size, out);
    std::memcpy(out, name, path.size() + 1);
    return SQLITE_OK;
}

// The first connection to attach to a database's shared index (-shm) empties it: SQLite's unix file system cuts
// the file to 3 bytes (a size it picks only to recognise its own cut when debugging) and then grows it again by
// writing one byte into each of its pages. On ext4 that frees the index's blocks and allocates them again, about a
// tenth of an append that finds nobody else with the spool open. Zeroing the bytes in place leaves what the cut and
// the growth leave, an index of zeros that the connection then rebuilds from the log, and keeps the blocks. SQLite
// cuts a file to 3 bytes nowhere else, and does it holding the lock that keeps every other connection away.
constexpr std::uint64_t kMaxZeroedIndex = 1 << 20;
using Ftruncate = int (*)(int, off_t);
Ftruncate base_ftruncate = nullptr;

int empty_index_in_place(int fd, off_t length) {
    if (length == 3 && platform::zero_file_in_place(fd, kMaxZeroedIndex)) return 0;
    return base_ftruncate(fd, length);
}

// Installs empty_index_in_place in the unix file system's table of system calls, once per process; no other
// file system has that table or that cut.
void empty_indexes_in_place(sqlite3_vfs* base) {
    if (base == nullptr || std::string_view(base->zName) != "unix" || base->iVersion < 3 ||
        base->xSetSystemCall == nullptr || base->xGetSystemCall == nullptr) {
        return;
    }
    base_ftruncate = reinterpret_cast<Ftruncate>(base->xGetSystemCall(base, "ftruncate"));
    if (base_ftruncate == nullptr) return;
    base->xSetSystemCall(base, "ftruncate", reinterpret_cast<sqlite3_syscall_ptr>(empty_index_in_place));
}

}  // namespace

struct VfsShim::Impl {
    Shim shim{};
    std::string name;
    bool registered = false;
};

VfsShim::VfsShim(sqlite3_vfs* base, std::string name) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    if (base == nullptr) return;
    impl_->shim.vfs = *base;
    impl_->shim.base = base;
    impl_->shim.vfs.zName = impl_->name.c_str();
    impl_->shim.vfs.pNext = nullptr;
    impl_->shim.vfs.xOpen = open_file;
    impl_->shim.vfs.xFullPathname = full_pathname;
    impl_->shim.vfs.szOsFile = kBaseOffset + base->szOsFile;
    impl_->registered = sqlite3_vfs_register(&impl_->shim.vfs, 0) == SQLITE_OK;
}

VfsShim::~VfsShim() {
    if (impl_->registered) sqlite3_vfs_unregister(&impl_->shim.vfs);
}

const char* VfsShim::name() const { return impl_->registered ? impl_->name.c_str() : nullptr; }

const char* vfs_name() {
    // Never destroyed: connections may be open on other threads while the process exits.
    static const VfsShim* shim = [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        empty_indexes_in_place(base);
        return new VfsShim(base, "vorn");
    }();
    return shim->name();
}

}  // namespace common::sqlite
