/*
 * Decodes UTF-8 one code point at a time and builds trimming and two escaped renderings on that.
 * trim_start, printable and debug_quote hand next_code_point a position, which it moves past what
 * it read; the two renderings also keep the old position, so they can copy the original bytes of a
 * character they do not escape. The trimming functions return views into the caller's text, which
 * must outlive them.
 */
#include "common/text.hpp"

#include <cstdio>
#include <iterator>

#include "platform/platform.hpp"

namespace common::text {
namespace {

struct Range {
    std::uint32_t lo, hi;
};

// Format characters (Cf) and separators that read as nothing on screen.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};
bool in(const Range* begin, const Range* end, std::uint32_t cp) {
    for (const Range* r = begin; r != end; ++r) {
        if (cp >= r->lo && cp <= r->hi) return true;
    }
    return false;
}

}  // namespace

// Needs pos < s.size(), because s[pos] is read unchecked. It advances by at least one byte, so the
// loops that call it come to an end.
std::uint32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto c = static_cast<unsigned char>(s[pos]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut short by the end of the text is read as a single byte, which keeps the loop
    // below inside the view.
    if (pos + len > s.size()) len = 1;
    // Keeps the payload bits of the lead byte; each later byte adds six more. For C3 A9: 0xC3 &
    // 0x1F is 3, then (3 << 6) | 0x29 gives 0xE9.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3Fu);
    pos += len;
    return cp;
}

bool is_whitespace(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_whitespace(next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

bool has_non_whitespace(std::string_view s) { return !trim_start(s).empty(); }

std::string_view trim_line_breaks_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string printable(std::string_view s, std::size_t max_chars) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < s.size(); ++chars) {
        // Reached only while text remains, so text of exactly max_chars gets no ellipsis: with a
        // limit of 3, "abc" stays whole and "abcd" becomes "abc" plus the ellipsis. An escape
        // counts as the one character it stands for.
        if (chars == max_chars) return out + "\u2026";
        std::size_t start = pos;
        std::uint32_t cp = next_code_point(s, pos);
        char escaped[16];
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(cp));
            out += escaped;
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
            out += escaped;
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        std::uint32_t cp = next_code_point(s, pos);
        // Each continue acts on the for loop, so an escaped character does not reach the append at
        // the bottom.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        bool plain = cp >= 0x20 && cp < 0x7F;
        if (!plain && (cp < 0xA0 || in(std::begin(kInvisible), std::end(kInvisible), cp) ||
                       !platform::is_printable_spacing(cp))) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
            out += buf;
            continue;
        }
        out.append(s.substr(start, pos - start));
    }
    out += '"';
    return out;
}

}  // namespace common::text
