// Local time on POSIX: the C library's zone rules (TZ honoured) through localtime_r and tm_gmtoff.
#include "platform/platform.hpp"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace platform {

long local_offset_at(std::int64_t epoch_secs) {
    std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

std::string format_local(std::int64_t epoch_secs, std::string_view pattern) {
    std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    // strftime has no %:z; expand it from tm_gmtoff first.
    std::string fmt(pattern);
    for (std::size_t pos; (pos = fmt.find("%:z")) != std::string::npos;) {
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
        fmt.replace(pos, 3, buf);
    }
    char out[256];
    std::size_t n = std::strftime(out, sizeof out, fmt.c_str(), &tm);
    return std::string(out, n);
}

}  // namespace platform
