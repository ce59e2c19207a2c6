#include "common/perch_files.hpp"
#include "common/listener.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <system_error>
#include <utility>

#include "common/types.hpp"
#include "common/vornery.hpp"
#include "sqlite/schema.hpp"
#include "sqlite/snapshot.hpp"

namespace common::listener {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
constexpr const char* kRegister = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kUnregisterOwn = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr const char* kLookup = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kLookupListener = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr const char* kListAll = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr const char* kUnregisterExact = "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";
constexpr std::chrono::milliseconds kConnectLimit{1000};
// An address line ("127.0.0.1:65535 4294967295\n") is under 40 bytes; anything much longer is not ours.
constexpr std::size_t kAddressFileMax = 64;
constexpr sqlite::ExpectedColumn kColumns[] = {
    {"id", "TEXT", true, true}, {"address", "TEXT"}, {"pid", "INTEGER"}, {"started", "TEXT"}};

// The frame reader is decode_frame applied to the bytes read so far: read what it says is missing, until it
// has a verdict.
platform::Result<std::string> read_frame(platform::Stream& stream) {
    auto deadline = std::chrono::steady_clock::now() + kFrameReadLimit;
    std::string bytes;
    for (;;) {
        auto decoded = decode_frame(bytes);
        switch (decoded.status) {
            case FrameDecode::Status::Complete: return std::move(decoded.text);
            case FrameDecode::Status::Invalid:
                return std::unexpected(platform::Error{decoded.error, platform::ErrorKind::InvalidData});
            case FrameDecode::Status::NeedMore: break;
        }
        auto have = bytes.size();
        bytes.resize(decoded.need);
        if (auto got = stream.read_exact(std::span(bytes).subspan(have), deadline); !got) {
            return std::unexpected(got.error());
        }
    }
}

// The rows of kListAll; a row whose columns do not have their types is skipped.
Result<void> read_registrations(sqlite::Stmt& stmt, std::vector<Registration>& rows) {
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto id = stmt.column_text(0);
        auto address = stmt.column_text(1);
        auto pid = stmt.column_int64(2);
        auto started = stmt.column_text(3);
        if (id && address && pid && started) rows.push_back({*id, *address, *pid, *started});
    }
}

// "<address> <pid>\n": the listener's address beside the pid that registered it. The line feed tells a
// complete file from a torn one.
std::string address_line(const std::string& address) {
    return address + " " + std::to_string(platform::process_id()) + "\n";
}

// A listener's address beside the process that recorded it.
struct Recorded {
    std::string address;
    std::int64_t pid;
};

// The address of a complete address file written by a listener process that still exists; anything else is no
// answer. A process that started after the file was written only reuses the pid of a listener that died without
// withdrawing it, and its port may be anybody's.
std::optional<Recorded> published_listener(const std::filesystem::path& file) {
    auto written = platform::modification_time(file);
    if (!written) return std::nullopt;
    // Anybody who can write the perch may have put a FIFO, a device or a link here: read it only when it is a
    // small regular file, so that a sender neither hangs nor follows it elsewhere.
    auto text = platform::read_small_regular_file(file, kAddressFileMax);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    std::string_view line(*text);
    line.remove_suffix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto digits = line.substr(space + 1);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    auto started = platform::process_start_time(pid);
    if (!started || *started > *written) return std::nullopt;
    return Recorded{std::string(line.substr(0, space)), pid};
}

// The registry row's address and pid, or empty when the perch has no row.
Result<std::optional<Recorded>> registered_listener(const std::string& id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kLookupListener);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Recorded>{};
    auto address = stmt->column_text(0);
    auto pid = stmt->column_int64(1);
    // A row whose columns do not have their types names no listener.
    if (!address || !pid) return std::optional<Recorded>{};
    return std::optional<Recorded>{Recorded{*address, *pid}};
}

// Whether the recorded process holds the socket listening at the port: empty when the system cannot say.
std::optional<bool> holds(std::int64_t pid, std::uint16_t port) {
    if (pid <= 0 || pid > std::int64_t{UINT32_MAX}) return false;
    return platform::process_listens_on(static_cast<std::uint32_t>(pid), port);
}

// Sends one frame over a connection already made; the verdict on the socket's holder becomes the result.
Result<Woken> ring(platform::Stream& stream, const std::string& text, std::optional<bool> held) {
    auto sent = stream.write_all(encode_frame(text), std::chrono::steady_clock::now() + kFrameReadLimit);
    if (!sent) return std::unexpected(sent.error());
    return held.value_or(false) ? Woken::Verified : Woken::Unverified;
}

// Written after the registry row and replaced whole, so a reader never sees half an address. It is only a
// shortcut: a write that fails leaves senders on the registry.
void publish_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto file = address_file(id, base);
    if (!platform::write_file_atomic(file, address_line(address))) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

// Removes the address file while it is still this process's own.
void withdraw_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto file = address_file(id, base);
    // Read as a sender does: a FIFO or a device put here must not keep the listener from ending.
    auto text = platform::read_small_regular_file(file, kAddressFileMax);
    if (!text || *text != address_line(address)) return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace

std::filesystem::path address_file(const std::string& id, const std::filesystem::path& base) {
    return perch_files::PerchDir(base, id).address();
}

std::string encode_frame(std::string_view text) {
    auto n = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out.append(text);
}

FrameDecode decode_frame(std::string_view bytes) {
    constexpr std::size_t kHeader = 4;
    if (bytes.size() < kHeader) return {FrameDecode::Status::NeedMore, kHeader, {}, {}};
    std::uint32_t length = 0;
    for (char c : bytes.substr(0, kHeader)) length = (length << 8) | static_cast<unsigned char>(c);
    if (length > kMaxFrameBytes) {
        return {FrameDecode::Status::Invalid, 0, {}, "Message too large: " + std::to_string(length) + " bytes"};
    }
    if (bytes.size() < kHeader + length) return {FrameDecode::Status::NeedMore, kHeader + length, {}, {}};
    auto text = bytes.substr(kHeader, length);
    if (!platform::is_valid_utf8(text)) {
        return {FrameDecode::Status::Invalid, 0, {}, "stream did not contain valid UTF-8"};
    }
    return {FrameDecode::Status::Complete, 0, std::string(text), {}};
}

Result<sqlite::Db> open_registry(const std::filesystem::path& base) {
    auto db = sqlite::Db::open(perch_files::registry(base));
    if (!db) return db;
    if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
    return db;
}

Result<void> register_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kRegister);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, address).bind(3, std::int64_t{platform::process_id()}).bind(4, types::started_timestamp());
    return stmt->run();
}

Result<void> unregister_address(const std::string& id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kUnregister);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    return stmt->run();
}

Result<void> unregister_own_address(const std::string& id, std::uint32_t pid, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kUnregisterOwn);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, std::int64_t{pid});
    return stmt->run();
}

Result<std::optional<std::string>> lookup_address(const std::string& id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kLookup);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_text(0);
}

Result<std::vector<Registration>> registrations(const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kListAll);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Registration> rows;
    if (auto read = read_registrations(*stmt, rows); !read) return std::unexpected(read.error());
    return rows;
}

Result<std::vector<Registration>> registrations_read_only(const std::filesystem::path& base) {
    std::vector<Registration> rows;
    auto read = sqlite::read_existing(perch_files::registry(base), [&](sqlite::Db& db) -> Result<void> {
        rows.clear();
        auto stmt = db.prepare(kListAll);
        if (!stmt) {
            auto columns = sqlite::table_columns(db, "agents");
            if (columns && columns->empty()) return {};
            return std::unexpected(stmt.error());
        }
        return read_registrations(*stmt, rows);
    });
    if (!read && read.error().kind != platform::ErrorKind::NotFound) return std::unexpected(read.error());
    return rows;
}

Result<std::optional<Registration>> lookup_registration(const std::string& id, const std::filesystem::path& base) {
    auto rows = registrations(base);
    if (!rows) return std::unexpected(rows.error());
    auto it = std::find_if(rows->begin(), rows->end(), [&](const Registration& r) { return r.id == id; });
    if (it == rows->end()) return std::optional<Registration>{};
    return std::optional<Registration>{*it};
}

Result<bool> unregister_exact(const Registration& row, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kUnregisterExact);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, row.id).bind(2, row.address).bind(3, row.pid);
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return db->changes() > 0;
}

Result<std::optional<std::string>> registry_damage(const std::filesystem::path& base) {
    using Found = std::optional<std::string>;
    auto damaged = [](const platform::Error& e) { return e.kind == platform::ErrorKind::InvalidData; };
    auto db = sqlite::Db::open(perch_files::registry(base));
    if (!db) return damaged(db.error()) ? Result<Found>(Found(db.error().message)) : std::unexpected(db.error());
    auto check = sqlite::quick_check(*db);
    if (!check) return damaged(check.error()) ? Result<Found>(Found(check.error().message)) : std::unexpected(check.error());
    if (*check != "ok") return Found("integrity check: " + *check);
    auto columns = sqlite::table_columns(*db, "agents");
    if (!columns) return std::unexpected(columns.error());
    // A missing table is no damage: opening the registry creates it.
    if (columns->empty()) return Found();
    if (auto why = sqlite::schema_mismatch(*columns, kColumns)) return Found("the agents table is not ours: " + *why);
    return Found();
}

Result<std::filesystem::path> replace_damaged_registry(const std::filesystem::path& base) {
    auto aside = base / (".registry.damaged-" + std::to_string(platform::process_id()) + "-" +
                         platform::epoch_nanos_decimal().value_or("0"));
    // The side files go first: left behind, they would be adopted by the fresh registry that the next opener
    // creates.
    for (const char* side : {"-wal", "-shm"}) {
        auto from = perch_files::registry(base).string() + std::string(side);
        if (!platform::exists(from)) continue;
        if (auto moved = platform::rename_noreplace(from, aside.string() + side); !moved) {
            return std::unexpected(moved.error());
        }
    }
    if (auto moved = platform::rename_noreplace(perch_files::registry(base), aside); !moved) return std::unexpected(moved.error());
    if (auto fresh = open_registry(base); !fresh) return std::unexpected(fresh.error());
    return aside;
}

std::optional<std::uint16_t> loopback_port(std::string_view address) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!address.starts_with(prefix)) return std::nullopt;
    auto digits = address.substr(prefix.size());
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool accepts(std::string_view address, std::chrono::milliseconds timeout) {
    auto port = loopback_port(address);
    return port && platform::connect_loopback(*port, timeout).has_value();
}

bool is_listening(const std::string& id, const std::filesystem::path& base, std::chrono::milliseconds timeout) {
    auto address = lookup_address(id, base);
    return address && *address && accepts(**address, timeout);
}

std::filesystem::path claim_file(const std::string& id, const std::filesystem::path& base) {
    return perch_files::PerchDir(base, id).listen_lock();
}

Result<std::optional<platform::FileLock>> claim_listener(const std::string& id, const std::filesystem::path& base,
                                                         std::chrono::milliseconds patience) {
    // A lock, not a look at the registry: checking for a listener and then binding lets two starters both pass.
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto claim = platform::FileLock::try_acquire(claim_file(id, base));
        if (!claim || *claim) return claim;
        if (std::chrono::steady_clock::now() >= deadline) return claim;
        if (platform::stop_wait(std::chrono::milliseconds(20))) {
            return std::unexpected(platform::Error{"stopped by signal", platform::ErrorKind::Stopped});
        }
    }
}

Result<Woken> wake(const std::string& id, const std::string& text, const std::filesystem::path& base) {
    if (text.size() > kMaxFrameBytes) {
        return std::unexpected(platform::Error{"Message too large: " + std::to_string(text.size()) + " bytes",
                                               platform::ErrorKind::InvalidData});
    }
    // The address the listener published beside its registry row spares opening the registry. Any doubt (no
    // file, a torn one, its process gone or not holding the port, no connection) falls back to the registry.
    // The holder is looked at before connecting: a connection alone already wakes whoever listens there.
    if (auto published = published_listener(address_file(id, base))) {
        auto port = loopback_port(published->address);
        auto held = port ? holds(published->pid, *port) : std::optional<bool>(false);
        if (!held || *held) {
            if (auto stream = platform::connect_loopback(*port, kConnectLimit)) return ring(*stream, text, held);
        }
    }
    auto row = registered_listener(id, base);
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        return std::unexpected(platform::Error{"no listener registered for " + id, platform::ErrorKind::NotFound});
    }
    const auto& [address, pid] = **row;
    auto port = loopback_port(address);
    if (!port) {
        return std::unexpected(platform::Error{"refusing non-loopback registry address '" + address + "' for " + id});
    }
    auto held = holds(pid, *port);
    if (held && !*held) {
        // The poll that registered was killed, and its port may have been taken by another program since.
        return std::unexpected(platform::Error{"the listener registered for " + id + " at " + address +
                                                   " is not held by its process " + std::to_string(pid),
                                               platform::ErrorKind::NotFound});
    }
    auto stream = platform::connect_loopback(*port, kConnectLimit);
    if (!stream) return std::unexpected(stream.error());
    return ring(*stream, text, held);
}

PerchListener::PerchListener(std::string id, std::filesystem::path base, std::filesystem::path info_path,
                             std::optional<std::uint32_t> timeout_ms, platform::TcpListener socket,
                             std::string address)
    : id_(std::move(id)),
      base_(std::move(base)),
      info_path_(std::move(info_path)),
      timeout_ms_(timeout_ms),
      socket_(std::move(socket)),
      address_(std::move(address)) {}

std::expected<PerchListener, std::string> PerchListener::bind(std::string id, std::chrono::nanoseconds timeout) {
    auto listener = bind_in(id, vornery::vornery_dir(), timeout);
    if (!listener) return std::unexpected(listener.error().message);
    return std::move(*listener);
}

Result<PerchListener> PerchListener::bind_in(std::string id, std::filesystem::path base,
                                             std::chrono::nanoseconds timeout) {
    auto info_path = perch_files::PerchDir(base, id).record();
    auto failed = [](std::string what, const platform::Error& error) {
        return std::unexpected(platform::Error{what + error.message, error.kind, error.reason});
    };
    auto socket = platform::TcpListener::bind_loopback();
    if (!socket) return failed("Failed to bind TCP listener: ", socket.error());
    auto address = socket->local_address();
    if (!address) return failed("Failed to get local address: ", address.error());
    if (auto registered = register_address(id, *address, base); !registered) {
        return failed("Failed to register address: ", registered.error());
    }
    publish_address(id, *address, base);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    auto timeout_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
    return PerchListener(std::move(id), std::move(base), std::move(info_path), timeout_ms, std::move(*socket),
                         std::move(*address));
}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      base_(std::move(other.base_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      keep_(other.keep_),
      owns_(std::exchange(other.owns_, false)) {}

PerchListener::~PerchListener() {
    if (!owns_ || keep_) return;
    try {
        withdraw_address(id_, address_, base_);
        (void)unregister_own_address(id_, platform::process_id(), base_);
        if (auto record = types::read_info(info_path_)) {
            record->pid = types::PidValue::text("BUSY");
            (void)types::write_info(info_path_, *record);
        }
    } catch (...) {
        // Release never fails; a clock stop while formatting is not worth dying for here.
    }
}

Result<bool> PerchListener::ensure_registered() {
    auto row = lookup_registration(id_, base_);
    if (!row) return std::unexpected(row.error());
    if (*row && (*row)->pid == std::int64_t{platform::process_id()} && (*row)->address == address_) return false;
    if (auto registered = register_address(id_, address_, base_); !registered) {
        return std::unexpected(registered.error());
    }
    publish_address(id_, address_, base_);
    return true;
}

std::optional<std::string> PerchListener::blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::int64_t base_wait = timeout_ms_.value_or(kDefaultTimeoutMs);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    std::int64_t remaining = std::clamp<std::int64_t>(left, 0, INT_MAX);
    auto wait = static_cast<int>(std::max<std::int64_t>(0, std::min(base_wait, remaining)));
    if (!socket_.wait_readable(wait)) return std::nullopt;
    auto stream = socket_.accept();
    if (!stream) return std::nullopt;
    auto text = read_frame(*stream);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace common::listener
