// The signed manifest of a patch directory ("manifest.quor"): its lines, their
// escaping, and the manifest's writer and parser.
#include "quor/manifest.h"

#include <charconv>

namespace quor::manifest {
namespace {

// Path and model escapes use the upper-case digits, digests the lower-case ones. Each reader
// accepts only the case its writer emits, so the two tables cannot be merged.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// EscapePath and UnescapePath share this test, so writer and reader agree on it. Space and LF sort
// below '!', which keeps the separators of words and lines out of any escaped text.
bool NeedsEscape(unsigned char c)
{
    return c < '!' || c > '~' || c == '%';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower case is not the canonical spelling
}

bool ParseDigest(std::string_view hex, Digest& out)
{
    // The exact length also keeps the index 2 * i + 1 below inside `hex`. On a later failure `out`
    // may be partly overwritten.
    if (hex.size() != 2 * out.size()) {
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto hi = std::string_view(kLowerHex).find(hex[2 * i]);
        const auto lo = std::string_view(kLowerHex).find(hex[2 * i + 1]);
        if (hi == std::string_view::npos || lo == std::string_view::npos) {
            return false;
        }
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// Decimal without sign or leading zeros: one spelling per number.
bool ParseSize(std::string_view word, std::uint64_t& out)
{
    if (word.empty() || (word.size() > 1 && word[0] == '0')) {
        return false;
    }
    // from_chars() stops at the first byte that is no digit, so "12x" is caught only by comparing
    // `end`; a number too large for 64 bits is reported through `ec`.
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

// Splits off the next word ending in a single space.
std::string_view NextWord(std::string_view& rest)
{
    // "f 0644 12" yields "f" and leaves "0644 12"; without a space the whole rest is the word. Two
    // spaces in a row yield an empty word, which every field parser refuses.
    const std::size_t sp = rest.find(' ');
    const std::string_view word = rest.substr(0, sp);
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    return word;
}

// Four octal digits, nothing above 07777.
bool ParseMode(std::string_view word, std::uint32_t& out)
{
    if (word.size() != 4) {
        return false;
    }
    out = 0;
    for (const char c : word) {
        if (c < '0' || c > '7') {
            return false;
        }
        // "0755" runs through 0, 7, 61 and 493.
        out = out * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

// Fills the digits from the right, three bits at a time: 493 gives 5, 5, 7, 0, hence "0755". Bits
// above 07777 are dropped, as there are just four digits.
std::string FormatMode(std::uint32_t mode)
{
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
        mode >>= 3;
    }
    return out;
}

// Takes the words strictly in order, each NextWord() call shortening `rest`. A folder has neither
// size nor digest, so those fields keep what the caller's entry held. On failure `entry` may be
// half filled.
bool ParseEntry(std::string_view line, Entry& entry, std::string& why)
{
    std::string_view rest = line;
    const std::string_view kind = NextWord(rest);
    // The mode is the second word of both kinds. An unknown kind skips this test, so that it is
    // reported as such and not as a bad mode.
    if ((kind == "f" || kind == "d") && !ParseMode(NextWord(rest), entry.mode)) {
        why = "bad mode";
        return false;
    }
    if (kind == "f") {
        entry.kind = Kind::File;
        if (!ParseSize(NextWord(rest), entry.size)) {
            why = "bad size";
            return false;
        }
        if (!ParseDigest(NextWord(rest), entry.sha256)) {
            why = "bad SHA-256";
            return false;
        }
    } else if (kind == "d") {
        entry.kind = Kind::Folder;
    } else {
        why = "unknown entry kind";
        return false;
    }
    const std::string_view escaped = rest;
    // A space inside a path is written as %20, so a bare one here, even at the end, means a
    // further word.
    if (escaped.find(' ') != std::string_view::npos) {
        why = "extra words";
        return false;
    }
    // The path rules are applied to the decoded bytes: "%00" unescapes without error, and
    // IsValidPath() then refuses the NUL.
    auto raw = UnescapePath(escaped);
    if (!raw || !IsValidPath(*raw)) {
        why = "bad path";
        return false;
    }
    entry.path = std::move(*raw);
    return true;
}

}  // namespace

std::string EscapePath(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (const char ch : raw) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes from 0x80 up
        // too, where a signed char would give a negative one.
        const auto c = static_cast<unsigned char>(ch);
        if (NeedsEscape(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Accepts only what EscapePath() would write, so each raw string has a single spelling: "%20" is
// taken, while "%2f" (lower case) and "%41" (an 'A', which needs no escape) are refused.
std::optional<std::string> UnescapePath(std::string_view escaped)
{
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto c = static_cast<unsigned char>(escaped[i]);
        if (c != '%') {
            if (NeedsEscape(c)) {
                return std::nullopt;
            }
            out += static_cast<char>(c);
            continue;
        }
        if (i + 2 >= escaped.size()) {
            return std::nullopt;
        }
        const int hi = HexValue(escaped[i + 1]);
        const int lo = HexValue(escaped[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
        if (!NeedsEscape(decoded)) {
            return std::nullopt;
        }
        out += static_cast<char>(decoded);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return out;
}

// Accepts relative paths only, checked part by part. A leading, doubled or trailing slash shows up
// as an empty part: "a/" leaves an empty rest after the slash, which the next round refuses.
bool IsValidPath(std::string_view raw)
{
    if (raw.empty() || raw.size() > kMaxPathBytes || raw.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string_view rest = raw;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

std::string DigestHex(const Digest& digest)
{
    std::string out;
    out.reserve(2 * digest.size());
    for (const unsigned char b : digest) {
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0xF];
    }
    return out;
}

// Writes the entries in the order given, without sorting or checking. For Parse() to take the text
// back, the caller must pass them in ascending path order without duplicates, and a model that is
// not empty.
std::string Format(const std::vector<Entry>& entries, const Header& header)
{
    std::string text = std::string(kVersionLine) + "\nbuild " + std::to_string(header.build) + "\nmodel " +
                       EscapePath(header.model) + "\n";
    for (const Entry& e : entries) {
        if (e.kind == Kind::Folder) {
            text += "d " + FormatMode(e.mode) + " ";
        } else {
            text += "f " + FormatMode(e.mode) + " " + std::to_string(e.size) + " " + DigestHex(e.sha256) + " ";
        }
        text += EscapePath(e.path) + "\n";
    }
    return text;
}

// Reads three fixed lines, then one entry per line. When it returns false, `entries` and `header`
// may hold what was read before the bad line.
bool Parse(std::string_view text, std::vector<Entry>& entries, Header& header, std::string& error)
{
    entries.clear();
    header = Header{};
    if (text.size() > kMaxManifestBytes) {
        error = "larger than " + std::to_string(kMaxManifestBytes) + " bytes";
        return false;
    }
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t lf = text.find('\n');
        const std::string where = "line " + std::to_string(number) + ": ";
        if (lf == std::string_view::npos) {
            error = where + "no newline at the end";
            return false;
        }
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        if (line.size() > kMaxLineLength) {
            error = where + "longer than " + std::to_string(kMaxLineLength) + " bytes";
            return false;
        }
        if (number == 1) {
            if (line == kVersion1Line) {
                error = where + "a version 1 manifest, which signs neither modes nor the build: "
                                "sign the patch again with this quor-mkpatch";
                return false;
            }
            if (line == kVersion2Line) {
                error = where + "a version 2 manifest, which does not sign the model: "
                                "sign the patch again with this quor-mkpatch";
                return false;
            }
            if (line != kVersionLine) {
                error = where + "not \"" + kVersionLine + "\"";
                return false;
            }
            continue;
        }
        if (number == 2) {
            // A line shorter than six bytes fails the comparison first, so substr(6), which throws
            // when the start is past the end, is not reached.
            if (line.substr(0, 6) != "build " || !ParseSize(line.substr(6), header.build)) {
                error = where + "not \"build NUMBER\"";
                return false;
            }
            continue;
        }
        if (number == 3) {
            auto model = line.substr(0, 6) == "model " ? UnescapePath(line.substr(6)) : std::nullopt;
            if (!model || model->empty()) {
                error = where + "not \"model NAME\"";
                return false;
            }
            header.model = std::move(*model);
            continue;
        }
        // Tested before the line is parsed, so the list never grows past the limit.
        if (entries.size() == kMaxEntries) {
            error = where + "more than " + std::to_string(kMaxEntries) + " entries";
            return false;
        }
        Entry entry;
        std::string why;
        if (!ParseEntry(line, entry, why)) {
            error = where + why;
            return false;
        }
        // Strictly ascending, so a repeated path is refused too. The raw paths are compared, not
        // the escaped ones: "a b" comes before "a!b", though "a%20b" would sort after it.
        if (!entries.empty() && !(entries.back().path < entry.path)) {
            error = where + "not in order after the line before";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    // `number` is now the count of lines read. Three lines without any entry are a valid, empty
    // list.
    if (number < 3) {
        error = number == 0 ? "empty" : number == 1 ? "no build line" : "no model line";
        return false;
    }
    return true;
}

}  // namespace quor::manifest
