// Signing and verifying a patch directory: the walk that never leaves it,
// streaming SHA-256, and Ed25519 signing and verification.
#include "quor/patch_signature.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/read_all.h"
#include "quor/trust.h"
#include "quor/unique_fd.h"

namespace quor::signature {
namespace {

using manifest::Entry;
using manifest::Kind;

// Large enough that the per-read cost vanishes against the hashing, small
// enough to stay in the cache.
constexpr std::size_t kReadBuffer = 128 * 1024;

// Opens without following a link and without blocking on a FIFO or a
// terminal that was swapped in; the caller checks the type with fstat.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Used with unique_ptr, so a directory stream is closed on every return path. closedir() also
// closes the descriptor beneath the stream, which is why the code that opens one gives it a
// duplicate.
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Takes the oldest error in OpenSSL's queue for this thread, usually the root cause, and drops the
// rest so that a later failure cannot report a stale reason.
std::string OpensslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no further reason";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// Inode numbers are unique only within one filesystem, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A public key in PEM is a few hundred bytes.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;

// An Ed25519 public key's SubjectPublicKeyInfo has one DER form: these 12
// bytes, then the 32 of the key.
constexpr unsigned char kEd25519Prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kEd25519KeyBytes = 32;

// The key in the PEM text. A text whose first block is an Ed25519 key in
// that one form is taken as raw key bytes: OpenSSL's general decoder, which
// tries every kind of key it knows, costs more than the rest of a small
// patch's check on a slow core. Anything else goes to that decoder.
EVP_PKEY* ReadPublicKey(const std::string& pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    EVP_PKEY* key = nullptr;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &length) == 1 && strcmp(name, PEM_STRING_PUBLIC) == 0 &&
        header[0] == '\0' && length == sizeof kEd25519Prefix + kEd25519KeyBytes &&
        memcmp(der, kEd25519Prefix, sizeof kEd25519Prefix) == 0) {
        key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, der + sizeof kEd25519Prefix, kEd25519KeyBytes);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (key != nullptr) {
        return key;
    }
    ERR_clear_error();
    bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

class Walker {
public:
    Walker(const WantHash& want, const ScanRules& rules, std::vector<Entry>& entries, std::string& error)
        : want_(want), rules_(rules), entries_(entries), error_(error)
    {
    }

    // Adds everything below fd to entries_, a folder before its contents. The prefix is empty for
    // the root and otherwise ends in "/", so prefix plus name is the path from the root. The first
    // failure sets error_ and unwinds every level, leaving entries_ partly filled.
    bool Folder(int fd, const std::string& prefix, int depth)
    {
        std::vector<std::string> names;
        if (!Names(fd, prefix, names)) {
            return false;
        }
        for (const std::string& name : names) {
            // Only the root's own manifest and signature are left out; a file of the same name in
            // a subfolder is an entry like any other.
            if (prefix.empty() && (name == manifest::kManifestName || name == manifest::kSignatureName)) {
                continue;
            }
            const std::string path = prefix + name;
            if (path.size() > manifest::kMaxPathBytes) {
                return Fail(path.substr(0, 64) + "...",
                            "path longer than " + std::to_string(manifest::kMaxPathBytes) + " bytes");
            }
            if (entries_.size() == manifest::kMaxEntries) {
                return Fail(path, "more than " + std::to_string(manifest::kMaxEntries) + " entries");
            }
            struct stat st {};
            // A link is examined as itself, not as its target, so it is neither a folder nor a
            // regular file and falls to the refusal at the end of the loop.
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return Fail(path, std::strerror(errno));
            }
            if (!Trusted(path, st)) {
                return false;
            }
            if (S_ISDIR(st.st_mode)) {
                // The root has depth 0. With a limit of 2, "a/b/file" would pass and a folder
                // "a/b/c" would be refused. Each level keeps one descriptor open during the
                // recursion, so this also bounds the open descriptors.
                if (depth == manifest::kMaxDepth) {
                    return Fail(path, "folders nested deeper than " + std::to_string(manifest::kMaxDepth));
                }
                UniqueFd sub(openat(fd, name.c_str(), kOpenFlags | O_DIRECTORY));
                struct stat opened {};
                // The name is looked up twice, by fstatat() and by openat(); comparing the two
                // results catches a folder exchanged in between.
                if (!sub || fstat(sub.Get(), &opened) != 0 || !SameFile(st, opened)) {
                    return Fail(path, "changed while read");
                }
                // Owner and mode may have changed since the first look, so the check is repeated
                // on the descriptor that is actually walked.
                if (!Trusted(path, opened)) {
                    return false;
                }
                entries_.push_back(Entry{path, Kind::Folder, 0, {}, ModeBits(opened)});
                if (!Folder(sub.Get(), path + "/", depth + 1)) {
                    return false;
                }
            } else if (S_ISREG(st.st_mode)) {
                Entry entry{path, Kind::File, static_cast<std::uint64_t>(st.st_size), {}, ModeBits(st)};
                // A file that want_ declines is never opened: its entry keeps the size and mode
                // from fstatat() and an unfilled digest.
                if (want_(path, entry.size) && !Hash(fd, name, st, entry)) {
                    return false;
                }
                entries_.push_back(std::move(entry));
            } else {
                return Fail(path, quor::trust::KindName(st.st_mode));
            }
        }
        return true;
    }

private:
    // Keeps the permissions with the setuid, setgid and sticky bits and drops the file type:
    // 0100644 becomes 0644.
    static std::uint32_t ModeBits(const struct stat& st) { return st.st_mode & 07777; }

    // The result is always false, so a caller can record the reason and leave in one statement.
    bool Fail(const std::string& path, const std::string& why)
    {
        error_ = manifest::EscapePath(path) + ": " + why;
        return false;
    }

    // Folders and files only; what else is met is refused by its kind.
    bool Trusted(const std::string& path, const struct stat& st)
    {
        if (!rules_.trustedOnly || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            return true;
        }
        // A null answer means there is no objection; any other is the text for the error.
        const char* why = trust::Distrust(st, S_ISDIR(st.st_mode) ? trust::Kind::Folder : trust::Kind::File);
        return why == nullptr || Fail(path, why);
    }

    // Collects and sorts the names of one folder before Folder looks at any of them. The stream is
    // closed on return, so none stays open while the walk goes deeper.
    bool Names(int fd, const std::string& prefix, std::vector<std::string>& names)
    {
        // For messages only: "a/b/" becomes "a/b", and the root is shown as ".".
        const std::string where = prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1);
        // fdopendir() takes over the descriptor it is given, while the caller still needs fd for
        // fstatat() and openat(). The duplicate is released only after success, because a failed
        // fdopendir() leaves it with us to close.
        UniqueFd copy(dup(fd));
        std::unique_ptr<DIR, DirClose> dir(copy ? fdopendir(copy.Get()) : nullptr);
        if (!dir) {
            return Fail(where, std::strerror(errno));
        }
        copy.Release();  // the DIR owns it now
        // A duplicate shares its read position with the original, so an earlier listing through
        // the same descriptor would otherwise make the folder look empty.
        rewinddir(dir.get());
        // readdir() returns null both at the end and on failure; only errno tells them apart. It
        // is cleared again before each further call, since the loop body may change it.
        errno = 0;
        while (const dirent* d = readdir(dir.get())) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
                // One budget for the whole walk: folders deep and wide cannot
                // make it hold more names than a manifest may list.
                if (namesRead_ == manifest::kMaxEntries) {
                    return Fail(where, "more than " + std::to_string(manifest::kMaxEntries) + " names");
                }
                ++namesRead_;
                const bool own = prefix.empty() && (std::strcmp(d->d_name, manifest::kManifestName) == 0 ||
                                                    std::strcmp(d->d_name, manifest::kSignatureName) == 0);
                // An unlisted name ends the scan here, before it is examined or opened. Without a
                // listed callback every name is accepted.
                if (!own && rules_.listed && !rules_.listed(prefix + d->d_name)) {
                    return Fail(prefix + d->d_name, "not in the manifest (added)");
                }
                names.emplace_back(d->d_name);
            }
            errno = 0;
        }
        if (errno != 0) {
            return Fail(where, std::strerror(errno));
        }
        // readdir() gives no fixed order; sorting makes the walk, and the entry at which it first
        // fails, the same on every filesystem.
        std::sort(names.begin(), names.end());
        return true;
    }

    // Hashes the file that was opened and checked, so a file swapped after
    // the fstatat() is caught rather than read.
    bool Hash(int dirfd, const std::string& name, const struct stat& st, Entry& entry)
    {
        UniqueFd file(openat(dirfd, name.c_str(), kOpenFlags));
        struct stat opened {};
        if (!file || fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(st, opened)) {
            return Fail(entry.path, "changed while read");
        }
        if (!Trusted(entry.path, opened)) {
            return false;
        }
        // Neither signed nor taken: capabilities would act as a setuid bit
        // that the mode does not show.
        if (trust::HasCapabilities(file.Get())) {
            return Fail(entry.path, "carries file capabilities (security.capability)");
        }
        entry.mode = ModeBits(opened);
        if (!HashFd(file.Get(), entry.sha256, entry.size)) {
            return Fail(entry.path, std::strerror(errno));
        }
        return true;
    }

    const WantHash& want_;
    const ScanRules& rules_;
    std::vector<Entry>& entries_;
    std::string& error_;
    std::size_t namesRead_ = 0;
};

}  // namespace

// The entries are complete and sorted only when this returns true. Walking by name yields "a",
// "a/x", "a.b", because "a" precedes "a.b"; by whole path the order is "a", "a.b", "a/x", because
// "." precedes "/". The caller keeps ownership of dirfd.
bool ScanTree(int dirfd, const WantHash& want, std::vector<Entry>& entries, std::string& error,
              const ScanRules& rules)
{
    entries.clear();
    Walker walker(want, rules, entries, error);
    if (!walker.Folder(dirfd, "", 0)) {
        return false;
    }
    // Each folder was read in name order; the manifest orders whole paths
    // ("a.b" before "a/x").
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return true;
}

// SHA-256 fetched once and one buffer for every file of a patch: each fetch
// searches the provider's tables, and each fresh buffer of this size is
// mapped and faulted in page by page, which a slow core feels per file.
namespace {
struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct Hasher {
    std::unique_ptr<EVP_MD, MdFree> sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
    std::unique_ptr<unsigned char[]> buffer{new (std::nothrow) unsigned char[kReadBuffer]};
};
}  // namespace

bool HashFd(int fd, manifest::Digest& digest, std::uint64_t& bytes)
{
    thread_local Hasher hasher;
    EVP_MD_CTX* const ctx = hasher.ctx.get();
    unsigned char* const buffer = hasher.buffer.get();
    if (!hasher.sha256 || !ctx || !buffer || EVP_DigestInit_ex(ctx, hasher.sha256.get(), nullptr) != 1) {
        errno = ENOMEM;
        return false;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    bytes = 0;
    while (true) {
        const ssize_t got = read(fd, buffer, kReadBuffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(got));
        bytes += static_cast<std::uint64_t>(got);
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1 || length != digest.size()) {
        errno = EIO;
        return false;
    }
    return true;
}

// Missing is returned only if the first lookup finds no such name, and error is then left alone. A
// file that vanishes after that lookup is Refused, like every other failure, with the reason in
// error.
ReadResult ReadSmallFile(int dirfd, const char* name, std::size_t limit, std::string& content,
                         std::string& error, bool trustedOnly)
{
    // Anything but a regular file is refused before it is opened.
    struct stat st {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return ReadResult::Missing;
        }
        error = std::strerror(errno);
        return ReadResult::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        error = quor::trust::KindName(st.st_mode);
        return ReadResult::Refused;
    }
    UniqueFd fd(openat(dirfd, name, kOpenFlags));
    struct stat opened {};
    if (!fd || fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(st, opened)) {
        error = "changed while read";
        return ReadResult::Refused;
    }
    if (const char* why = trustedOnly ? trust::Distrust(opened, trust::Kind::File) : nullptr) {
        error = why;
        return ReadResult::Refused;
    }
    // Refuses an oversized file before reading it; a size equal to the limit passes. ReadAll gets
    // the limit too, because the file may still grow after fstat().
    if (static_cast<std::uint64_t>(opened.st_size) > limit) {
        error = "larger than " + std::to_string(limit) + " bytes";
        return ReadResult::Refused;
    }
    switch (ReadAll(fd.Get(), content, limit)) {
    case ReadAllResult::Ok:
        return ReadResult::Ok;
    case ReadAllResult::Failed:
        error = std::strerror(errno);
        break;
    case ReadAllResult::TooLarge:
        error = "larger than " + std::to_string(limit) + " bytes";
        break;
    }
    return ReadResult::Refused;
}

void PkeyFree::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}

// Signs the whole message in one call with the private key from a PEM file. The signature is
// overwritten before signing, so its content counts only when the result is true.
bool Sign(const std::string& keyFile, std::string_view message, std::string& signature, std::string& error)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(keyFile.c_str(), "r"));
    if (!bio) {
        error = keyFile + ": " + OpensslReason();
        return false;
    }
    // An encrypted key asks for its pass phrase on the terminal.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = keyFile + ": no private key: " + OpensslReason();
        return false;
    }
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        error = keyFile + ": not an Ed25519 key";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    signature.assign(kSignatureBytes, '\0');
    // Passed in as the room available and set by EVP_DigestSign to the bytes written, hence the
    // comparison afterwards.
    std::size_t length = signature.size();
    // Ed25519 does its own hashing: the digest argument must be null, and OpenSSL offers it only
    // through the one-shot call, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != kSignatureBytes) {
        error = "signing failed: " + OpensslReason();
        return false;
    }
    return true;
}

bool TrustedKeys::Load(const std::string& dir, std::vector<std::string>& notes, std::string& error)
{
    keys_.clear();
    // A key is trusted on the word of whoever could write it or its folder:
    // root alone, or it does not count.
    std::string why;
    const UniqueFd folderFd = trust::OpenTrusted(AT_FDCWD, dir.c_str(), trust::Kind::Folder, why);
    if (!folderFd) {
        if (errno != EPERM) {
            error = dir + ": " + why;
            return false;
        }
        notes.push_back(dir + ": " + why + ": none of its keys is trusted");
        return true;
    }
    UniqueFd copy(dup(folderFd.Get()));
    std::unique_ptr<DIR, DirClose> folder(copy ? fdopendir(copy.Get()) : nullptr);
    if (!folder) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    copy.Release();  // the DIR owns it now
    std::vector<std::string> names;
    while (const dirent* d = readdir(folder.get())) {
        const std::string name = d->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + manifest::EscapePath(name);
        const UniqueFd fd = trust::OpenTrusted(folderFd.Get(), name.c_str(), trust::Kind::File, why);
        std::string pem;
        if (!fd) {
            notes.push_back(path + ": " + why + ", passed over");
            continue;
        }
        if (ReadAll(fd.Get(), pem, kMaxKeyBytes) != ReadAllResult::Ok) {
            notes.push_back(path + ": unreadable or larger than " + std::to_string(kMaxKeyBytes) +
                            " bytes, passed over");
            continue;
        }
        std::unique_ptr<EVP_PKEY, PkeyFree> key(ReadPublicKey(pem));
        if (!key) {
            notes.push_back(path + ": no public key, passed over: " + OpensslReason());
            continue;
        }
        if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
            notes.push_back(path + ": not an Ed25519 key, passed over");
            continue;
        }
        keys_.emplace_back(name, std::move(key));
    }
    ERR_clear_error();
    return true;
}

// Returns the file name of the first key that verifies the signature, or an empty string if none
// does. Load accepts only names longer than ".pem", so an empty result cannot be mistaken for a
// key.
std::string TrustedKeys::WhoSigned(std::string_view message, std::string_view signature) const
{
    if (signature.size() != kSignatureBytes) {
        return {};
    }
    for (const auto& [name, key] : keys_) {
        std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
        // Only 1 means a valid signature: a mismatch gives 0 and other errors may be negative, so
        // a plain truth test would accept some failures. Each key gets a new context, as one is
        // bound to its key when initialised.
        if (ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1) {
            return name;
        }
    }
    ERR_clear_error();
    return {};
}

}  // namespace quor::signature
