// The signed manifest of a patch directory ("manifest.quor"): the patch's
// build number and model, then every file and folder under the directory with its
// permission bits, files with size and SHA-256, in one line each, sorted, so
// that the manifest's detached Ed25519 signature ("manifest.quor.sig")
// vouches for every byte, every mode, the build, the model, and for the
// absence of anything else. The patch builder writes it, quor-verify checks
// it.
//
//     quor-manifest 3
//     build 7321
//     model quor_x86
//     d 0755 packages
//     f 0644 5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824 packages/a%20b.spk
//
// The mode is four octal digits (permission, setuid, setgid and sticky
// bits); the build a decimal without leading zeros; the model the `unique`
// of the patch's VERSION, escaped as a path is. Manifests of versions 1 (no
// modes, no build) and 2 (no model) are refused when parsed: they cannot say
// which build, or which model, they sign, so an old patch could be replayed
// over a newer system, or a patch for one model written to another.
//
// A path is relative to the patch directory, '/'-separated, without empty,
// "." or ".." components; every byte outside '!'..'~', and '%' itself, is
// written as %XX (upper-case hex), so a path is one word and has one
// spelling. Lines are ordered by the raw path bytes, each path once. The
// manifest and its signature are not listed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::manifest {
inline constexpr char kManifestName[] = "manifest.quor";
inline constexpr char kSignatureName[] = "manifest.quor.sig";
inline constexpr char kVersionLine[] = "quor-manifest 3";
inline constexpr char kVersion1Line[] = "quor-manifest 1";
inline constexpr char kVersion2Line[] = "quor-manifest 2";

// Hard limits: a patch holds tens of files, a companion folder a few
// thousand; anything far beyond is refused rather than read.
inline constexpr std::size_t kMaxManifestBytes = 16u << 20;
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kMaxLineLength = 3 * kMaxPathBytes + 100;  // without the newline
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr int kMaxDepth = 32;

using Digest = std::array<unsigned char, 32>;

enum class Kind { File, Folder };

struct Entry {
    std::string path;  // raw bytes, not escaped
    Kind kind = Kind::File;
    std::uint64_t size = 0;  // files only
    Digest sha256{};         // files only
    std::uint32_t mode = 0;  // permission, setuid, setgid and sticky bits (07777)
};

// %XX form of a raw path, and back; null for a spelling that is not the one
// EscapePath writes (lower-case hex, a byte escaped that needs none, ...).
std::string EscapePath(std::string_view raw);
std::optional<std::string> UnescapePath(std::string_view escaped);

// A raw path the manifest can hold: not empty, at most kMaxPathBytes, no NUL,
// no leading or trailing '/', no empty, "." or ".." component.
bool IsValidPath(std::string_view raw);

// What the manifest signs besides the entries.
struct Header {
    std::uint64_t build = 0;
    std::string model;  // raw bytes, not escaped; never empty
};

// The manifest text of `entries`, which must be sorted by path, for a patch
// of `header` (a non-empty model).
std::string Format(const std::vector<Entry>& entries, const Header& header);

// Parses a manifest. On failure `error` says what and on which line.
bool Parse(std::string_view text, std::vector<Entry>& entries, Header& header, std::string& error);

std::string DigestHex(const Digest& digest);
}  // namespace quor::manifest
