// The environment on POSIX: variables, the user's directories and the C library's character tables.
#include "platform/platform.hpp"

#include <locale.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <utility>

namespace platform {

// Reads and changes the process environment through the C library, and classifies text and
// characters for the rest of the program. The UTF-8 readers take the bytes of env_raw and pass
// them through is_valid_utf8, so a variable with malformed bytes looks the same as one that is not
// set. The directory lookups build on that and give nothing when no usable variable is left.
std::optional<std::string> env_raw(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_utf8(const std::string& name) {
    auto value = env_raw(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

void env_set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // The C library keeps the zone it last parsed; tzset makes it read the changed TZ.
    if (name == "TZ") ::tzset();
}

void env_remove(const std::string& name) {
    ::unsetenv(name.c_str());
    if (name == "TZ") ::tzset();
}

// The lead byte gives the length and the top bits, and each continuation byte adds six more: E2 82
// AC starts with cp 0x2, becomes 0x82, then 0x20AC. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this test also keeps the reads of
        // s[i + k] in bounds.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::filesystem::path> user_data_dir() {
    // An empty or relative XDG_DATA_HOME is passed over in favour of HOME.
    if (auto xdg = env_utf8("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg);
    }
    if (auto home = env_utf8("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::string home_hint() {
    return "no home directory: set KIV_HOME, or XDG_DATA_HOME (an absolute path) or HOME";
}

bool is_printable_spacing(std::uint32_t cp) {
    // Zero-width in the C library but printable letters (Hangul jamo vowels and finals).
    constexpr std::pair<std::uint32_t, std::uint32_t> kWideZeroButPrintable[] = {{0x1160, 0x11FF}, {0xD7B0, 0xD7FF}};
    // Character classes come from the C.UTF-8 locale, applied to this thread only.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Without that locale only the ASCII control characters are refused.
    if (utf8 == static_cast<locale_t>(nullptr)) return cp >= 0x20 && cp != 0x7F;
    locale_t previous = uselocale(utf8);
    auto wc = static_cast<wchar_t>(cp);
    bool printable = std::iswprint(static_cast<wint_t>(wc)) != 0;
    int width = ::wcwidth(wc);
    // Restored before any return below, so the caller's thread keeps its own locale.
    uselocale(previous);
    if (!printable) return false;
    // Combining marks have width 0.
    if (width != 0) return true;
    // Width 0 is left: U+0301, a combining accent, is in neither range and gives false, while
    // U+1161 is in the first and gives true.
    return std::any_of(std::begin(kWideZeroButPrintable), std::end(kWideZeroButPrintable),
                       [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

std::optional<std::filesystem::path> user_home() {
    auto home = env_utf8("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

}  // namespace platform
