// What signing and verifying a patch directory need besides the manifest
// format: a walk of the directory that never leaves it (every step an
// openat() relative to a folder descriptor, links never followed, special
// files refused unopened, each file hashed through the descriptor that was
// checked), streaming SHA-256 in a fixed buffer, and Ed25519 signing and
// verification with OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quor/manifest.h"

struct evp_pkey_st;

namespace quor::signature {
// Ed25519 signatures are 64 bytes; the signature file holds exactly those.
inline constexpr std::size_t kSignatureBytes = 64;

// Decides whether the walk hashes a regular file it meets (path and size as
// found); a file it does not hash is listed with a zero digest.
using WantHash = std::function<bool(const std::string& path, std::uint64_t size)>;

// Whether the manifest lists `path`; the walk refuses the first name it
// reads that is not listed, so a planted tree costs no more than its first
// name.
using IsListed = std::function<bool(const std::string& path)>;

struct ScanRules {
    bool trustedOnly = false;  // every entry must pass quor/trust.h
    IsListed listed;           // empty: every name is listed (signing)
};

// Lists everything under the open folder `dirfd`, sorted by path, leaving out
// the manifest and its signature at the top, each with its permission bits.
// False with `error` ("PATH: why", the path escaped as the manifest writes
// it) on a link, a special file, an untrusted entry (rules.trustedOnly), an
// unlisted name, a folder too deep, more names read in all than a manifest
// may list, or a read failure. A hashed file's size is the number of bytes
// hashed.
bool ScanTree(int dirfd, const WantHash& want, std::vector<manifest::Entry>& entries, std::string& error,
              const ScanRules& rules = {});

// SHA-256 of what is left to read from `fd`, read in a fixed buffer.
bool HashFd(int fd, manifest::Digest& digest, std::uint64_t& bytes);

// Reads the regular file `name` in the folder `dirfd` whole, without
// following a link or blocking on a FIFO, refusing one over `limit` bytes.
// With `trustedOnly`, a file quor/trust.h does not trust is refused too.
enum class ReadResult { Ok, Missing, Refused };
ReadResult ReadSmallFile(int dirfd, const char* name, std::size_t limit, std::string& content,
                         std::string& error, bool trustedOnly = false);

// Signs `message` with the Ed25519 private key in the PEM file `keyFile`.
bool Sign(const std::string& keyFile, std::string_view message, std::string& signature, std::string& error);

struct PkeyFree {
    void operator()(evp_pkey_st* key) const;
};

// The public keys trusted to sign patches: every "*.pem" file of one folder.
class TrustedKeys {
public:
    // Loads the folder's keys. Only a folder and keys that quor/trust.h
    // trusts count, read without following a link; anything else, and a
    // file that holds no Ed25519 public key, is passed over with a note.
    // False with `error` when the folder cannot be read.
    bool Load(const std::string& dir, std::vector<std::string>& notes, std::string& error);
    std::size_t Count() const { return keys_.size(); }
    // The file name of the first key whose signature `signature` is over
    // `message`, or empty when none.
    std::string WhoSigned(std::string_view message, std::string_view signature) const;

private:
    std::vector<std::pair<std::string, std::unique_ptr<evp_pkey_st, PkeyFree>>> keys_;
};
}  // namespace quor::signature
