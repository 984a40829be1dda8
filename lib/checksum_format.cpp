// The checksum-file format: parsing file lines, trailers and decimal words,
// the trailer sums, and the verification walk over a checksum file with the
// per-file check handed in. What a check does to the listed files (sampling,
// the tool and its record) is in checksum_file.cpp.
#include "quor/checksum_file.h"

#include <array>
#include <cerrno>
#include <cstdlib>

#include "checksum_words.h"

namespace quor::checksum {

std::optional<std::int64_t> ParseDecimal(std::string_view word)
{
    std::size_t digits = (!word.empty() && (word[0] == '-' || word[0] == '+')) ? 1 : 0;
    if (word.size() == digits || word.size() > 20) {
        return std::nullopt;
    }
    for (std::size_t i = digits; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') {
            return std::nullopt;
        }
    }
    const std::string text(word);
    errno = 0;
    // strtoll, not strtol: long is 32 bits on the ARM appliances.
    static_assert(sizeof(long long) == sizeof(std::int64_t));
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<FileLine> ParseFileLine(std::string_view line)
{
    static constexpr std::array<std::size_t, 5> kLimits{15, 15, 255, 15, 15};
    const auto f = SplitFields(line, kLimits);
    if (!f) {
        return std::nullopt;
    }
    return FileLine{(*f)[0], (*f)[1], (*f)[2], (*f)[3], (*f)[4]};
}

std::optional<Trailer> ParseTrailer(std::string_view line)
{
    static constexpr std::array<std::size_t, 4> kLimits{15, 15, 15, 15};
    if (line.empty() || line.front() != '#') {
        return std::nullopt;
    }
    const auto f = SplitFields(line.substr(1), kLimits);
    if (!f || (*f)[0] != kTrailerKeyword) {
        return std::nullopt;
    }
    const auto sizes = ParseDecimal((*f)[1]);
    const auto keys = ParseDecimal((*f)[2]);
    const auto samples = ParseDecimal((*f)[3]);
    if (!sizes || !keys || !samples) {
        return std::nullopt;
    }
    return Trailer{*sizes, *keys, *samples};
}

void TrailerSums::Add(std::int64_t size, std::int64_t key, std::int64_t sample)
{
    sizes_ += static_cast<std::uint32_t>(size);
    keys_ += static_cast<std::uint32_t>(key);
    samples_ += static_cast<std::uint32_t>(sample);
}

std::string TrailerSums::Line() const
{
    // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) on a chain
    // that starts with a literal plus a temporary string.
    std::string line = "#";
    line += kTrailerKeyword;
    for (const std::uint32_t sum : {sizes_, keys_, samples_}) {
        line += ' ';
        line += std::to_string(static_cast<std::int32_t>(sum));
    }
    line += '\n';
    return line;
}

bool TrailerSums::Matches(const Trailer& t) const
{
    return t.sizes == static_cast<std::int32_t>(sizes_) && t.keys == static_cast<std::int32_t>(keys_) &&
           t.samples == static_cast<std::int32_t>(samples_);
}

int VerifyLines(std::FILE* checksumFile, const FileChecker& check)
{
    char buffer[kLineBuffer];
    TrailerSums sums;
    bool verified = false;
    for (;;) {
        if (std::fgets(buffer, sizeof(buffer), checksumFile) == nullptr) {
            // A read error is not the end of the list: unread lines would pass unchecked.
            if (std::ferror(checksumFile)) {
                return QUOR_CKSUM_ERR_OPEN;
            }
            return verified ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_MISMATCH;
        }
        const std::string_view line(buffer);
        if (buffer[0] == '\0' || buffer[0] == '\n') {
            return QUOR_CKSUM_ERR_MISMATCH;
        }
        if (buffer[0] == '#') {
            const auto trailer = ParseTrailer(line);
            if (!trailer || !sums.Matches(*trailer)) {
                return QUOR_CKSUM_ERR_MISMATCH;
            }
            // The trailer ends the list; a trailer alone proves nothing.
            return verified ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_MISMATCH;
        }
        const auto fields = ParseFileLine(line);
        if (!fields) {
            return QUOR_CKSUM_ERR_MISMATCH;
        }
        const auto key = ParseDecimal(fields->key);
        if (!key) {
            return QUOR_CKSUM_ERR_MISMATCH;
        }
        Checked checked;
        if (const int rc = check(*fields, *key, checked); rc != QUOR_CKSUM_OK) {
            return rc;
        }
        sums.Add(checked.size, *key, checked.sample);
        if (std::ferror(checksumFile)) {
            return QUOR_CKSUM_ERR_OPEN;
        }
        if (std::feof(checksumFile)) {
            return QUOR_CKSUM_OK;  // a last line without a newline
        }
        verified = true;
    }
}

}  // namespace quor::checksum
