// The environment on Windows: variables (as UTF-16, with the C runtime's copy of TZ kept in step), the user's
// profile and the system's character tables.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {

std::optional<std::wstring> env_wide(const std::string& name) {
    std::wstring wname = to_wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();  // set, but empty
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

std::optional<std::string> env_raw(const std::string& name) {
    auto value = env_wide(name);
    if (!value) return std::nullopt;
    return to_utf8_lossy(*value);
}

std::optional<std::string> env_utf8(const std::string& name) {
    auto value = env_wide(name);
    if (!value) return std::nullopt;
    return to_utf8(*value);
}

void env_set(const std::string& name, const std::string& value) {
    std::wstring wname = to_wide(name), wvalue = to_wide(value);
    ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    if (name == "TZ") {
        // The C runtime's local time reads its own copy of the environment.
        ::_wputenv_s(wname.c_str(), wvalue.c_str());
        ::_tzset();
    }
}

void env_remove(const std::string& name) {
    std::wstring wname = to_wide(name);
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    if (name == "TZ") {
        ::_wputenv_s(wname.c_str(), L"");
        ::_tzset();
    }
}

bool is_valid_utf8(std::string_view text) {
    if (text.empty()) return true;
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0) > 0;
}

std::optional<std::filesystem::path> user_data_dir() { return std::nullopt; }

std::string home_hint() { return "LOCALAPPDATA or USERPROFILE must be set on Windows (or KIV_HOME, to choose the home)"; }

bool is_printable_spacing(std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Beyond the first plane the system tables answer per UTF-16 unit; count the assigned planes as printable
    // and the private-use planes as not.
    if (cp > 0xFFFF) return cp < 0xF0000;
    auto wc = static_cast<wchar_t>(cp);
    WORD type1 = 0, type3 = 0;
    if (!::GetStringTypeW(CT_CTYPE1, &wc, 1, &type1) || !::GetStringTypeW(CT_CTYPE3, &wc, 1, &type3)) {
        return cp >= 0x20 && cp != 0x7F;
    }
    if ((type1 & C1_DEFINED) == 0 || (type1 & C1_CNTRL) != 0) return false;
    // Combining marks take no room of their own. Letters with a diacritic can carry the nonspacing bit too
    // (Wine sets it for U+00E9), but they are letters.
    return (type3 & C3_NONSPACING) == 0 || (type1 & C1_ALPHA) != 0;
}

std::optional<std::filesystem::path> user_home() {
    auto profile = env_utf8("USERPROFILE");
    if (!profile || profile->empty()) return std::nullopt;
    return std::filesystem::path(*profile);
}

}  // namespace platform
