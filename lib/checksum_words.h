// The word rules of checksum-file lines, shared inside the library by the
// format (checksum_format.cpp) and the tool-record comparison
// (checksum_file.cpp): how lines are read, where words end, and the
// width-limited split of a line into fields.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "quor/checksum_file.h"

namespace quor::checksum {

// A checksum-file line is read into this many bytes, so 511 characters make
// one line and the rest of a longer one is read as the next.
inline constexpr std::size_t kLineBuffer = kMaxLineLength + 1;

inline bool IsSeparator(char c)
{
    return c == ' ' || c == '\t';
}

// Words end at blanks, tabs, the newline and NUL; a carriage return is an
// ordinary character.
inline bool EndsWord(char c)
{
    return IsSeparator(c) || c == '\n' || c == '\0';
}

// Splits `line` into N fields, each at most limits[i] characters long. A
// longer word is cut and its rest begins the next field, as a width-limited
// scan would do. Null when the line ends before the last field.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> SplitFields(std::string_view line,
                                                           const std::array<std::size_t, N>& limits)
{
    std::array<std::string_view, N> fields;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < N; ++i) {
        while (pos < line.size() && IsSeparator(line[pos])) {
            ++pos;
        }
        if (pos == line.size() || EndsWord(line[pos])) {
            return std::nullopt;
        }
        const std::size_t start = pos;
        while (pos < line.size() && pos - start < limits[i] && !EndsWord(line[pos])) {
            ++pos;
        }
        fields[i] = line.substr(start, pos - start);
    }
    return fields;
}

}  // namespace quor::checksum
