#include "sqlite/vfs.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace common::sqlite {
namespace {

// The registered VFS first, so that the pointer SQLite hands to xOpen leads back to the base. Everything but
// xOpen is the base's own, its pAppData included, which the base's methods expect on the VFS they are given.
struct Shim {
    sqlite3_vfs vfs;
    sqlite3_vfs* base;
};

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = reinterpret_cast<Shim*>(vfs)->base;
    if (name == nullptr || (flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_CREATE) == 0) {
        return base->xOpen(base, name, file, flags, out_flags);
    }
    const std::filesystem::path log(std::u8string(reinterpret_cast<const char8_t*>(name)));
    auto size = platform::file_size(log);
    if (size && *size > 0 && base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) {
        return SQLITE_OK;
    }
    const bool creating = !size && !platform::exists(log);
    int rc = base->xOpen(base, name, file, flags, out_flags);
    // Where the system has no directory sync (Windows) this fails and changes nothing; SQLite's own sync at the
    // first commit stays in place either way.
    if (rc == SQLITE_OK && creating) (void)platform::flush_file(log.parent_path());
    return rc;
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
    impl_->registered = sqlite3_vfs_register(&impl_->shim.vfs, 0) == SQLITE_OK;
}

VfsShim::~VfsShim() {
    if (impl_->registered) sqlite3_vfs_unregister(&impl_->shim.vfs);
}

const char* VfsShim::name() const { return impl_->registered ? impl_->name.c_str() : nullptr; }

const char* vfs_name() {
    // Never destroyed: connections may be open on other threads while the process exits.
    static const VfsShim* shim = new VfsShim(sqlite3_vfs_find(nullptr), "vorn");
    return shim->name();
}

}  // namespace common::sqlite
