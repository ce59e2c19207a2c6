// Local time on Windows: the C runtime's zone rules (its own form of TZ, else the system's zone), with both offset
// forms of the format expanded here.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace platform {
namespace {

// The local broken-down time at the instant, by the C runtime (which honours TZ in its own form, else the
// system's zone).
std::optional<std::tm> local_tm(std::int64_t epoch_secs) {
    __time64_t t = epoch_secs;
    std::tm tm{};
    if (::_localtime64_s(&tm, &t) != 0) return std::nullopt;
    return tm;
}

std::string offset_text(long off, bool colon) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[32];
    std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
    return buf;
}

}  // namespace

long local_offset_at(std::int64_t epoch_secs) {
    auto tm = local_tm(epoch_secs);
    if (!tm) return 0;
    // The local wall clock read as if it were UTC, minus the instant, is the offset.
    __time64_t as_utc = ::_mkgmtime64(&*tm);
    if (as_utc == -1) return 0;
    return static_cast<long>(as_utc - epoch_secs);
}

std::string format_local(std::int64_t epoch_secs, std::string_view pattern) {
    auto tm = local_tm(epoch_secs);
    if (!tm) return {};
    // The C runtime's %z is the zone's name; both offset forms are expanded here.
    long off = local_offset_at(epoch_secs);
    std::string fmt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, "%:z") == 0) {
            fmt += offset_text(off, true);
            i += 2;
        } else if (pattern.compare(i, 2, "%z") == 0) {
            fmt += offset_text(off, false);
            i += 1;
        } else if (pattern.compare(i, 2, "%%") == 0) {
            fmt += "%%";
            i += 1;
        } else {
            fmt += pattern[i];
        }
    }
    char out[256];
    std::size_t n = std::strftime(out, sizeof out, fmt.c_str(), &*tm);
    return std::string(out, n);
}

}  // namespace platform
