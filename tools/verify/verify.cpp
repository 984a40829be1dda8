// quor-verify: checks a patch directory against its signed manifest before
// anything in it runs. Installed on the appliance, so the patch cannot vouch
// for itself: the management software runs it and starts the patch's
// updater only on exit status 0.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "quor/keyvalue.h"
#include "quor/manifest.h"
#include "quor/patch_signature.h"
#include "quor/trust.h"
#include "quor/unique_fd.h"

namespace qm = quor::manifest;
namespace qs = quor::signature;

namespace {

// Fixed text and not argv[0], so messages carry the same prefix however the program was started.
constexpr char kProgram[] = "quor-verify";
constexpr char kDefaultKeys[] = "/etc/quor/keys.d";
// Both installed paths begin with a slash because InstalledBuild and InstalledModel append them to
// the root: "/mnt/sys" gives "/mnt/sys/etc.defaults/VERSION".
constexpr char kInstalledVersion[] = "/etc.defaults/VERSION";
constexpr char kInstalledInfo[] = "/etc.defaults/quorinfo.conf";
// The updater compares models without regard to case, over this many bytes.
constexpr std::size_t kModelCompareLength = 128;

// These values are the exit status. kRefused is a verdict on the patch, kCannotCheck means no
// verdict was reached; a new failure path has to return one of these two, since zero lets the
// patch run.
enum Status { kVerified = 0, kRefused = 1, kCannotCheck = 2 };

// Printed with fputs, so a percent sign needs no doubling here. The exit status paragraph
// describes which paths return Refuse and which CannotCheck, and has to change with them.
constexpr char kHelp[] =
    "Usage: quor-verify [--keys DIR] [--root DIR] [--allow-downgrade] [--allow-other-model] PATCHDIR\n"
    "  or:  quor-verify [--keys DIR] --signature-only PATCHDIR\n"
    "Check that PATCHDIR is exactly the patch a trusted key signed.\n"
    "\n"
    "The patch carries manifest.quor (every file and folder under PATCHDIR,\n"
    "files with size and SHA-256) and manifest.quor.sig (its Ed25519\n"
    "signature), both written by 'quor-mkpatch --sign'. The patch verifies when\n"
    "one of the trusted keys signed the manifest, every listed file is there with\n"
    "its size and hash, every listed folder is there, and nothing else is: a\n"
    "planted file or folder, even an empty one, is a change. Symbolic links and\n"
    "special files (FIFOs, devices, sockets) anywhere in the patch are refused\n"
    "and never followed or opened. Every file and folder, PATCHDIR included,\n"
    "must be root's, writable by no one else, without setuid or setgid, with\n"
    "the mode the manifest signs; a file must have no second hard link and no\n"
    "file capabilities. The manifest also signs the patch's build, which must\n"
    "not be lower than the installed one, and its model (unique in its\n"
    "VERSION), which must be the installed one.\n"
    "\n"
    "Options:\n"
    "  --keys DIR   folder of trusted Ed25519 public keys, one PEM file each,\n"
    "               named *.pem (default: /etc/quor/keys.d); other files are\n"
    "               ignored, so removing or renaming a key revokes it; the\n"
    "               folder and each key must be root's and writable by no one\n"
    "               else, or the key is passed over with a note\n"
    "  --root DIR   the installed system whose DIR/etc.defaults/VERSION names\n"
    "               the installed build and DIR/etc.defaults/quorinfo.conf the\n"
    "               installed model (default: /)\n"
    "  --allow-downgrade  take a patch whose build is lower than the installed one\n"
    "  --allow-other-model  take a patch signed for another model than the\n"
    "               installed one (for an operator who means it)\n"
    "  --signature-only   check the signature, the files, owners and modes alone,\n"
    "               with no installed system to compare the build and model with (a patch\n"
    "               builder's workstation); not with --root, --allow-downgrade\n"
    "               or --allow-other-model\n"
    "  -h, --help   print this help and exit\n"
    "\n"
    "Exit status: 0 the patch verifies; 1 it does not (changed, added, removed or\n"
    "renamed file, a mode, owner or capability refused or not as signed, a build\n"
    "lower than the installed one, another model, missing or damaged signature,\n"
    "untrusted key, a version 1 or 2 manifest), the first file or reason named\n"
    "on standard error; 2 no trusted key is usable, PATCHDIR is not a folder,\n"
    "the installed build or model cannot be read, or a usage error.\n";

// Returns the status so that a caller can write "return Refuse(...)": message and exit status stay
// together, and the first reason found is the only one printed.
int Refuse(const std::string& why)
{
    fprintf(stderr, "%s: refused: %s\n", kProgram, why.c_str());
    return kRefused;
}

// For conditions that leave the patch unjudged. The missing word "refused" tells the two outcomes
// apart in a log, as the status does for a calling program.
int CannotCheck(const std::string& why)
{
    fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return kCannotCheck;
}

// A null message means the reason is already on standard error, as after getopt_long. A mistyped
// call shares status 2 with the other cases where nothing was judged.
int Usage(const char* message)
{
    if (message != nullptr) {
        fprintf(stderr, "%s: %s\n", kProgram, message);
    }
    fprintf(stderr,
            "Usage: %s [--keys DIR] [--root DIR] [--allow-downgrade] [--allow-other-model] PATCHDIR\n"
            "  or:  %s [--keys DIR] --signature-only PATCHDIR\nTry '%s --help' for more information.\n",
            kProgram, kProgram, kProgram);
    return kCannotCheck;
}

// The first difference between what the manifest lists and what was found,
// both sorted by path; empty when there is none.
std::string FirstDifference(const std::vector<qm::Entry>& listed, const std::vector<qm::Entry>& found)
{
    // A merge walk over two lists in the same path order. With a, c listed and a, b, c found, a
    // matches and both sides advance; then b sorts before c, so b is reported as added. If either
    // list were unsorted, a file present in both could be reported as added or missing.
    auto l = listed.begin();
    auto f = found.begin();
    while (l != listed.end() || f != found.end()) {
        // The end test comes first so that l is not dereferenced past the last entry. Once this
        // branch is passed, l points at an entry, which the lines below rely on.
        if (l == listed.end() || (f != found.end() && f->path < l->path)) {
            return qm::EscapePath(f->path) + ": not in the manifest (added)";
        }
        const std::string name = qm::EscapePath(l->path);
        // Past this test both iterators are valid and their paths are equal, so the rest compares
        // one entry with its counterpart.
        if (f == found.end() || l->path < f->path) {
            return name + ": in the manifest but missing";
        }
        if (l->kind != f->kind) {
            return name + (l->kind == qm::Kind::File ? ": a folder where the manifest lists a file"
                                                        : ": a file where the manifest lists a folder");
        }
        if (l->kind == qm::Kind::File) {
            // Size has to be compared before the hash: Verify asks for a hash only where kind and
            // size match the manifest, so for a file of another size the hash says nothing.
            if (l->size != f->size) {
                return name + ": " + std::to_string(f->size) + " bytes, the manifest says " +
                       std::to_string(l->size);
            }
            if (l->sha256 != f->sha256) {
                return name + ": content differs from the manifest";
            }
        }
        if (l->mode != f->mode) {
            // The fixed text takes 27 characters and two 32-bit octal numbers at most 11 each, so
            // 50 bytes with the terminator fit.
            char modes[64];
            snprintf(modes, sizeof(modes), ": mode %04o, the manifest says %04o", f->mode, l->mode);
            return name + modes;
        }
        ++l;
        ++f;
    }
    return {};
}

// The defaults are the strict case: both comparisons on, against the running system. main rejects
// signatureOnly together with a given root or either allow flag, so Verify need not handle that
// mix.
struct Options {
    std::string keysDir = kDefaultKeys;
    std::string root = "/";
    bool allowDowngrade = false;
    bool allowOtherModel = false;
    bool signatureOnly = false;
};

// The installed model: unique in ROOT/etc.defaults/quorinfo.conf.
bool InstalledModel(const std::string& root, std::string& model, std::string& error)
{
    // The root "/" becomes an empty prefix, which avoids "//etc.defaults". A trailing slash in
    // another root only doubles the separator, which still names the same file.
    const std::string path = (root == "/" ? "" : root) + kInstalledInfo;
    char text[kModelCompareLength + 1] = "";
    // An empty value fails like an unreadable one, so Verify does not compare a patch's model with
    // an empty string.
    if (QLIBCFileGetKeyValue(path.c_str(), "unique", text, sizeof(text), 0) <= 0 || text[0] == '\0') {
        error = "cannot read unique from " + path;
        return false;
    }
    model = text;
    return true;
}

// The installed build: buildnumber in ROOT/etc.defaults/VERSION, digits only.
bool InstalledBuild(const std::string& root, std::uint64_t& build, std::string& error)
{
    const std::string path = (root == "/" ? "" : root) + kInstalledVersion;
    // Ample for a 64-bit number, which has at most 20 decimal digits.
    char text[32] = "";
    if (QLIBCFileGetKeyValue(path.c_str(), "buildnumber", text, sizeof(text), 0) <= 0) {
        error = "cannot read buildnumber from " + path;
        return false;
    }
    const char* end = text + std::strlen(text);
    // from_chars skips no spaces and takes no sign for an unsigned type; ec reports empty text and
    // values beyond 64 bits. The stop test catches trailing characters: "123-4" parses as 123 and
    // stops at the dash. In that case build has already been written, so callers may use it only
    // when true is returned.
    const auto [stop, ec] = std::from_chars(text, end, build);
    if (ec != std::errc() || stop != end) {
        error = path + ": buildnumber \"" + text + "\" is not a number";
        return false;
    }
    return true;
}

// Goes from what the appliance holds to what the patch claims: keys, installed build and model,
// then the folder, the signature, the manifest's header and last the tree. Failures before the
// folder is opened give status 2, so a broken installation is not blamed on the patch. Hashing,
// the costly part, waits until the signature, build and model have passed.
int Verify(const Options& options, const char* patchDir)
{
    const std::string& keysDir = options.keysDir;
    qs::TrustedKeys keys;
    std::vector<std::string> notes;
    std::string error;
    const bool loaded = keys.Load(keysDir, notes, error);
    // Printed before the result of Load is examined, so the notes also appear when loading fails
    // and can help explain it.
    for (const std::string& note : notes) {
        fprintf(stderr, "%s: %s\n", kProgram, note.c_str());
    }
    if (!loaded) {
        return CannotCheck("no trusted keys: " + error);
    }
    // Load can succeed and leave no keys. Without this test WhoSigned would find no signer, and
    // the patch would be refused with status 1 for a fault in the key folder.
    if (keys.Count() == 0) {
        return CannotCheck("no usable trusted key in " + keysDir);
    }

    std::uint64_t installed = 0;
    // The same flag guards the read here and the comparison further down: when it is false,
    // installed stays 0 and must not be used. It also means VERSION need not exist when the build
    // is not compared.
    const bool compareBuild = !options.allowDowngrade && !options.signatureOnly;
    if (compareBuild && !InstalledBuild(options.root, installed, error)) {
        return CannotCheck(error);
    }
    std::string installedModel;
    // Works as compareBuild does, but independently: allowing a downgrade still leaves the model
    // checked.
    const bool compareModel = !options.allowOtherModel && !options.signatureOnly;
    if (compareModel && !InstalledModel(options.root, installedModel, error)) {
        return CannotCheck(error);
    }

    // The checks that follow work through this descriptor, so they stay on one folder even if the
    // path is renamed or replaced meanwhile; patchDir then serves only for messages. O_DIRECTORY
    // makes a plain file fail here, with status 2.
    const quor::UniqueFd dir(open(patchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return CannotCheck(std::string(patchDir) + ": " + std::strerror(errno));
    }
    struct stat top {};
    if (fstat(dir.Get(), &top) != 0) {
        return CannotCheck(std::string(patchDir) + ": " + std::strerror(errno));
    }
    // Distrust gives null for an acceptable folder and otherwise the reason. This comes before any
    // reading, since someone else able to write to the folder could change its contents after they
    // were checked.
    if (const char* why = quor::trust::Distrust(top, quor::trust::Kind::Folder)) {
        return Refuse(std::string(patchDir) + ": " + why);
    }

    std::string manifest;
    std::string signature;
    // The size limit matters because these bytes are read before anything is known about who wrote
    // them.
    switch (qs::ReadSmallFile(dir.Get(), qm::kManifestName, qm::kMaxManifestBytes, manifest, error, true)) {
    case qs::ReadResult::Missing:
        return Refuse(std::string("no ") + qm::kManifestName + ": the patch is not signed");
    case qs::ReadResult::Refused:
        return Refuse(std::string(qm::kManifestName) + ": " + error);
    case qs::ReadResult::Ok:
        break;
    }
    // Read one byte more than a signature, so a longer file shows as damaged.
    switch (qs::ReadSmallFile(dir.Get(), qm::kSignatureName, qs::kSignatureBytes + 1, signature, error, true)) {
    case qs::ReadResult::Missing:
        return Refuse(std::string("no ") + qm::kSignatureName + ": the patch is not signed");
    case qs::ReadResult::Refused:
        return Refuse(std::string(qm::kSignatureName) + ": " + error);
    case qs::ReadResult::Ok:
        break;
    }
    // Only the exact length goes on to WhoSigned. An Ed25519 signature has 64 bytes, so 63 and 65
    // both end here with a clearer message than a failed signature would give.
    if (signature.size() != qs::kSignatureBytes) {
        return Refuse(std::string(qm::kSignatureName) + ": damaged (" + std::to_string(signature.size()) +
                      " bytes, a signature has " + std::to_string(qs::kSignatureBytes) + ")");
    }
    // The signature covers the bytes held in manifest, and Parse later reads that same string.
    // Reading the file again in between would break the link between what was signed and what is
    // used.
    const std::string signer = keys.WhoSigned(manifest, signature);
    if (signer.empty()) {
        return Refuse(std::string(qm::kManifestName) + ": not signed by any of the " +
                      std::to_string(keys.Count()) + " trusted keys in " + keysDir +
                      " (changed, damaged signature or foreign key)");
    }

    // Only a manifest that a trusted key signed is parsed.
    std::vector<qm::Entry> listed;
    qm::Header header;
    // The binary search below and FirstDifference both depend on listed being in path order.
    if (!qm::Parse(manifest, listed, header, error)) {
        return Refuse(std::string(qm::kManifestName) + ": " + error);
    }
    // An equal build passes: with 500 installed, 499 is refused while 500 and 501 go on. The
    // number comes from the signed header, not from a file in the patch.
    if (compareBuild && header.build < installed) {
        return Refuse("build " + std::to_string(header.build) + " is older than the installed build " +
                      std::to_string(installed) + " (--allow-downgrade takes it)");
    }
    if (compareModel &&
        strncasecmp(header.model.c_str(), installedModel.c_str(), kModelCompareLength) != 0) {
        return Refuse("signed for the model " + qm::EscapePath(header.model) + ", not the installed " +
                      qm::EscapePath(installedModel) + " (--allow-other-model takes it)");
    }
    // Only a file the manifest lists with the size found is worth hashing:
    // anything else is a difference already.
    const auto find = [&listed](const std::string& path) {
        // lower_bound gives the first path not below the one sought, so looking up b among a and c
        // yields c; the equality test turns that into null. The pointer refers into listed, which
        // must not change while the scan uses it.
        const auto it = std::lower_bound(listed.begin(), listed.end(), path,
                                         [](const qm::Entry& e, const std::string& p) { return e.path < p; });
        return it != listed.end() && it->path == path ? &*it : nullptr;
    };
    const auto want = [&find](const std::string& path, std::uint64_t size) {
        const qm::Entry* entry = find(path);
        return entry != nullptr && entry->kind == qm::Kind::File && entry->size == size;
    };
    // The two callbacks answer different questions: want is true only for a file of the listed
    // size, listed for a file or folder by path alone. They hold references to find, which
    // therefore has to outlive the ScanTree call.
    qs::ScanRules rules;
    rules.trustedOnly = true;
    rules.listed = [&find](const std::string& path) { return find(path) != nullptr; };
    std::vector<qm::Entry> found;
    // A scan that fails is a refusal, status 1, and the partly filled found is not compared.
    if (!qs::ScanTree(dir.Get(), want, found, error, rules)) {
        return Refuse(error);
    }
    if (const std::string difference = FirstDifference(listed, found); !difference.empty()) {
        return Refuse(difference);
    }
    // Reached only when both lists matched entry by entry, so the count printed holds for the
    // manifest and the tree alike. It goes to standard output, while refusals go to standard
    // error.
    printf("%s: %s verified: %zu entries, signed by %s\n", kProgram, patchDir, listed.size(), signer.c_str());
    return kVerified;
}

}  // namespace

// Turns the command line into Options and hands over to Verify. The OpenSSL setup has to stay
// ahead of that call, because the library otherwise initialises itself with its defaults on first
// use.
int main(int argc, char* argv[])
{
    // Starting at 1000 keeps the long options clear of character codes such as 'h' (104) and the
    // '?' (63) that getopt_long returns for an error.
    enum { kOptKeys = 1000, kOptRoot, kOptAllowDowngrade, kOptAllowOtherModel, kOptSignatureOnly };
    static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                   {"keys", required_argument, nullptr, kOptKeys},
                                   {"root", required_argument, nullptr, kOptRoot},
                                   {"allow-downgrade", no_argument, nullptr, kOptAllowDowngrade},
                                   {"allow-other-model", no_argument, nullptr, kOptAllowOtherModel},
                                   {"signature-only", no_argument, nullptr, kOptSignatureOnly},
                                   {nullptr, 0, nullptr, 0}};
    // The algorithms are fixed, so no configuration file may swap the
    // provider that checks a patch. Reading one, filling the tables of
    // legacy cipher and digest names (every algorithm here is fetched from
    // the provider by its own name) and freeing every table at exit, which
    // the kernel does anyway, cost a slow core more than a small patch's check.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
    Options options;
    // Needed because root already defaults to "/": an explicit "--root /" could not be told from
    // no option by its value.
    bool rootGiven = false;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            fputs(kHelp, stdout);
            return kVerified;
        case kOptKeys:
            options.keysDir = optarg;
            if (options.keysDir.empty()) {
                return Usage("--keys needs a folder");
            }
            break;
        case kOptRoot:
            options.root = optarg;
            rootGiven = true;
            // An empty root, as from an unset shell variable, would yield "/etc.defaults/VERSION"
            // and so quietly compare with the running system.
            if (options.root.empty()) {
                return Usage("--root needs a folder");
            }
            break;
        case kOptAllowDowngrade:
            options.allowDowngrade = true;
            break;
        case kOptAllowOtherModel:
            options.allowOtherModel = true;
            break;
        case kOptSignatureOnly:
            options.signatureOnly = true;
            break;
        default:
            // getopt_long has already named the unknown option or missing argument, so only the
            // usage lines are added.
            return Usage(nullptr);
        }
    }
    // Tested after the loop, so the order in which the options were given makes no difference.
    if (options.signatureOnly && (rootGiven || options.allowDowngrade || options.allowOtherModel)) {
        return Usage("--signature-only compares no build or model: it takes neither --root, --allow-downgrade "
                     "nor --allow-other-model");
    }
    // After the loop optind is the index of the first operand; none and more than one are both
    // usage errors.
    if (argc - optind != 1) {
        return Usage("one patch directory is required");
    }
    // An exception such as std::bad_alloc leaving main would abort the process; caught here, it
    // ends with a message and status 2 like other checks that could not be made.
    try {
        return Verify(options, argv[optind]);
    } catch (const std::exception& e) {
        return CannotCheck(e.what());
    }
}
