// quor-mkpatch: builds an unpacked patch directory from a JSON description:
// copies the files, writes VERSION, and writes "checksum.quor" with one line
// per listed file (made with our cksum -o 3 and the sampling rule the updater
// verifies with) and a trailer holding the three sums. The directory appears
// complete or not at all: it is assembled beside its final name and renamed.
// With --sign it also carries a manifest of every file and folder and the
// manifest's Ed25519 signature, which quor-verify checks on the appliance.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/checksum_file.h"
#include "quor/keyvalue.h"
#include "quor/manifest.h"
#include "quor/patch_signature.h"
#include "quor/unique_fd.h"

namespace fs = std::filesystem;
namespace qc = quor::checksum;
namespace qm = quor::manifest;
namespace qs = quor::signature;

namespace {

// Turns a JSON description into a finished patch folder, or signs a folder that exists. Build()
// reads and validates the description, fills a staging folder, writes VERSION, then the checksum
// file over what lies there, then the optional signature, and renames the folder into place. Each
// step reads what earlier ones wrote, so the order is fixed. Errors are thrown through Fail() and
// caught in main(); on the way StagingDir removes the partial folder. With --sign-only,
// SignFolder() works directly on the given folder.
constexpr char kProgram[] = "quor-mkpatch";
constexpr char kVersionFile[] = "VERSION";
constexpr char kPayloadName[] = "hda1.tgz";

constexpr char kHelp[] =
    "Usage: quor-mkpatch [OPTION]... DESCRIPTION OUTDIR\n"
    "  or:  quor-mkpatch --sign KEY --sign-only PATCHDIR\n"
    "Build an unpacked patch directory OUTDIR from the JSON file DESCRIPTION;\n"
    "with --sign-only, sign the existing patch directory PATCHDIR instead.\n"
    "\n"
    "OUTDIR must not exist or must be an empty directory. It is assembled in a\n"
    "temporary folder beside it and renamed into place only when complete.\n"
    "\n"
    "Options:\n"
    "  --cksum PATH            checksum program run as 'PATH -o 3 FILE' (default:\n"
    "                          the appliance's cksum installed with this program,\n"
    "                          or in a build tree the cksum next to it)\n"
    "  --partition FILE=PART   append PART as a sixth word to the checksum line of\n"
    "                          image FILE, so that the boot installer, which selects\n"
    "                          lines by partition name, finds an image whose file\n"
    "                          name differs from its partition's (rd.bin=rd.gz);\n"
    "                          may be repeated, overrides the description; the\n"
    "                          line must stay within 511 characters\n"
    "  --sign KEY              also write manifest.quor (every file and folder of\n"
    "                          the patch: files with size and SHA-256) and\n"
    "                          manifest.quor.sig (its signature) with the Ed25519\n"
    "                          private key in the file KEY, as 'openssl genpkey\n"
    "                          -algorithm ed25519' writes it (the appliances hold\n"
    "                          its public half); quor-verify checks them. A patch\n"
    "                          holding a symbolic link or a special file cannot\n"
    "                          be signed\n"
    "  --sign-only             sign PATCHDIR as it is (needs --sign): the files\n"
    "                          are left alone, a manifest and signature already\n"
    "                          there are replaced\n"
    "  --no-updater-checks     build what the updater will refuse (a VERSION\n"
    "                          without a key it needs, an image no partition\n"
    "                          takes, texts without a key -p reads): for tests\n"
    "                          of those refusals\n"
    "  -h, --help              print this help and exit\n"
    "\n"
    "Description (JSON object; source paths are relative to its folder):\n"
    "  \"version\":    {\"KEY\": \"VALUE\" or integer, ...}  written to VERSION as\n"
    "                KEY=\"VALUE\" lines in this order. Required, as the updater\n"
    "                reads them: unique (the model, at most 128 characters),\n"
    "                majorversion (2 or more) and minorversion (at most 4\n"
    "                digits each), buildphase (at most 16 characters),\n"
    "                buildnumber (1 to 8 digits, not 0), and the unpacked\n"
    "                sizes in KiB extractsize, packageextractsize,\n"
    "                indexdbextractsize, quorhdpackimgextractsize (digits);\n"
    "                productversion (at most 32 characters) is optional.\n"
    "                Every KEY must read back: no blank, quote, '=' or '#',\n"
    "                not beginning with ';' or '['\n"
    "  \"images\":     [ENTRY, ...]  boot images, each named for the partition\n"
    "                that takes it: RedBoot.msys, zImage, rd.bin (partition\n"
    "                rd.gz), vendor, RedBoot Config, FIS Directory; an ENTRY\n"
    "                may hold \"partition\"\n"
    "  \"payload\":    ENTRY         the root-file-system payload, named hda1.tgz\n"
    "                unless the entry names it\n"
    "  \"companions\": [ENTRY, ...]  packages (a folder), indexdb.txz, ...\n"
    "  \"control\":    [ENTRY, ...]  updater_manutil, noflashupdate, uboot_do_upd.sh\n"
    "  \"files\":      [ENTRY, ...]  anything else (the updater, texts, ...); a\n"
    "                folder \"texts\" holds LANGUAGE/strings for each language,\n"
    "                and each strings file every key updater -p reads:\n"
    "                not_enough_version (one %s, the version to install\n"
    "                first), ldap_with_sha_desc, incompatible_desc,\n"
    "                never_support_desc, full_volume_desc, each under 512 bytes\n"
    "  ENTRY: {\"name\": NAME, \"source\": PATH} or {\"name\": NAME, \"content\": TEXT};\n"
    "         NAME defaults to the source's base name; \"mode\": \"0755\" sets the\n"
    "         permissions (default: the source's, or 0644 for content)\n"
    "\n"
    "checksum.quor lists the entries that are files (images, payload,\n"
    "companions, control, files; each group in description order), then VERSION,\n"
    "then a trailer \"#Quorcksum SIZES KEYS SAMPLES\". Folders are copied but\n"
    "their files are not listed. A file whose name holds a blank or a tab, or\n"
    "begins with '-', cannot be written as a checksum line: it is copied, not\n"
    "listed, and a note goes to standard error.\n"
    "\n"
    "Full guide: docs/patch-format.md of the source tree.\n"
    "\n"
    "Exit status: 0 on success, 1 when the patch could not be built or signed\n"
    "(nothing is left behind), 2 for a usage error.\n";

// One file or folder of the patch. After ParseEntry() exactly one of source and content is set; an
// absent mode means the source's permissions, or 0644 for content; partition can be non-empty only
// for an image.
struct Entry {
    std::string group;
    std::string name;
    std::optional<fs::path> source;
    std::optional<std::string> content;
    std::optional<fs::perms> mode;
    std::string partition;
};

// The version pairs stay in a vector because VERSION is written in the description's order. The
// entries are in the fixed group order, which also becomes the order of the checksum lines.
struct Description {
    std::vector<std::pair<std::string, std::string>> version;
    std::vector<Entry> entries;
};

// Build errors carry their message up to main(), which prints it once.
struct Failure {
    std::string message;
};

// Being noreturn, it can end a function that returns a value, as Text() does.
[[noreturn]] void Fail(const std::string& message)
{
    throw Failure{message};
}

struct JsonDeleter {
    // Dropping the root's reference frees the whole tree. The values found inside it are borrowed
    // pointers, so ReadDescription() copies what it keeps into strings while the root is alive.
    void operator()(json_object* o) const { json_object_put(o); }
};

// Integers are accepted so that a build number can be written without quotes: 1234 and "1234" give
// the same text. Other types, such as booleans and null, are refused.
std::string Text(json_object* value, const std::string& where)
{
    if (json_object_is_type(value, json_type_string)) {
        return json_object_get_string(value);
    }
    if (json_object_is_type(value, json_type_int)) {
        return std::to_string(json_object_get_int64(value));
    }
    Fail(where + ": expected a string or an integer");
}

// The digits are read as octal even when the JSON value is an integer, so 755 and "0755" mean the
// same permissions.
std::optional<fs::perms> ParseMode(const std::string& text, const std::string& where)
{
    char* end = nullptr;
    const unsigned long mode = std::strtoul(text.c_str(), &end, 8);
    // The whole text must be consumed: "0855" stops at the 8 and is refused. Empty text needs its
    // own test, since strtoul() then also stops at the terminating NUL. The limit 07777 leaves
    // room for the setuid, setgid and sticky bits.
    if (text.empty() || *end != '\0' || mode > 07777) {
        Fail(where + ": mode must be octal, such as \"0755\"");
    }
    return static_cast<fs::perms>(mode);
}

Entry ParseEntry(json_object* object, const std::string& group, const fs::path& base, const std::string& where)
{
    if (!json_object_is_type(object, json_type_object)) {
        Fail(where + ": expected an object");
    }
    Entry entry;
    entry.group = group;
    json_object_object_foreach(object, key, value)
    {
        const std::string k = key;
        const std::string at = where + "." + k;
        if (k == "name") {
            entry.name = Text(value, at);
        } else if (k == "source") {
            // A relative path is taken from the description's folder; an absolute one replaces the
            // base, as the path operator / does.
            entry.source = base / Text(value, at);
        } else if (k == "content") {
            entry.content = Text(value, at);
        } else if (k == "mode") {
            entry.mode = ParseMode(Text(value, at), at);
        } else if (k == "partition" && group == "images") {
            // In a group other than images the key falls through to the unknown-key error, so a
            // misplaced partition is reported instead of ignored.
            entry.partition = Text(value, at);
        } else {
            Fail(at + ": unknown key");
        }
    }
    // Equal means both given or both missing, and either is an error.
    if (entry.source.has_value() == entry.content.has_value()) {
        Fail(where + ": give exactly one of \"source\" and \"content\"");
    }
    if (entry.name.empty()) {
        // Tested before the source's name, so a payload built as "out/root.tgz" still lands in the
        // patch as hda1.tgz.
        if (group == "payload") {
            entry.name = kPayloadName;
        } else if (entry.source) {
            entry.name = entry.source->filename().string();
        } else {
            Fail(where + ": \"name\" is required with \"content\"");
        }
    }
    return entry;
}

Description ReadDescription(const fs::path& file)
{
    std::unique_ptr<json_object, JsonDeleter> root(json_object_from_file(file.c_str()));
    if (!root) {
        Fail(file.string() + ": " + json_util_get_last_err());
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        Fail(file.string() + ": expected a JSON object");
    }
    // A bare file name such as "patch.json" has an empty parent path, which stands for the current
    // folder.
    const fs::path base = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    Description d;
    // Groups are taken in this order whatever order the file has, so the
    // checksum lines come out in a stable order.
    static const char* const kGroups[] = {"images", "payload", "companions", "control", "files"};
    std::set<std::string> known{"version"};
    for (const char* group : kGroups) {
        known.insert(group);
    }
    json_object_object_foreach(root.get(), key, value)
    {
        (void)value;
        // Runs over the keys before a group is read, so a misspelt one such as "image" stops the
        // build; otherwise its entries would be missing from the patch without a word.
        if (known.count(key) == 0) {
            Fail(std::string("description: unknown key \"") + key + "\"");
        }
    }
    // A missing version object leaves the list empty. CheckVersion() refuses that later, unless
    // --no-updater-checks was given.
    if (json_object* version = nullptr; json_object_object_get_ex(root.get(), "version", &version)) {
        if (!json_object_is_type(version, json_type_object)) {
            Fail("version: expected an object");
        }
        json_object_object_foreach(version, key, value)
        {
            d.version.emplace_back(key, Text(value, std::string("version.") + key));
        }
    }
    for (const char* group : kGroups) {
        json_object* value = nullptr;
        if (!json_object_object_get_ex(root.get(), group, &value)) {
            continue;
        }
        // The one group that is a single object instead of an array.
        if (std::string(group) == "payload") {
            d.entries.push_back(ParseEntry(value, group, base, group));
            continue;
        }
        if (!json_object_is_type(value, json_type_array)) {
            Fail(std::string(group) + ": expected an array");
        }
        for (std::size_t i = 0; i < json_object_array_length(value); ++i) {
            d.entries.push_back(ParseEntry(json_object_array_get_idx(value, i), group, base,
                                           std::string(group) + "[" + std::to_string(i) + "]"));
        }
    }
    return d;
}

bool IsWord(const std::string& s)
{
    return !s.empty() && s.find_first_of(" \t\r\n") == std::string::npos;
}

// Why a name cannot be written as a checksum line, or empty when it can.
std::string Unlistable(const std::string& name)
{
    if (!IsWord(name)) {
        return "its name holds a blank or a tab";
    }
    // The name is passed to the checksum program as an argument, where a leading '-' would read as
    // an option.
    if (name.front() == '-') {
        return "its name begins with '-'";
    }
    return {};
}

// Why the updater's key=value reader could not find `key` again in VERSION,
// or empty when it can.
std::string UnreadableKey(const std::string& key)
{
    if (key.empty()) {
        return "it is empty";
    }
    // Tested at the first position for a more precise message; a '#' further inside the key is
    // caught by the last test.
    if (key.front() == '#' || key.front() == ';') {
        return std::string("a line beginning with '") + key.front() + "' is a comment";
    }
    if (key.front() == '[') {
        return "a line beginning with '[' is a section header";
    }
    if (key.find('=') != std::string::npos) {
        return "'=' ends the key";
    }
    if (key.find_first_of("\"\n\r \t#") != std::string::npos) {
        return "it holds a blank, a quote, a '#' or a line break";
    }
    return {};
}

// The VERSION keys an update run reads (-d and -p read the same record),
// with the longest value its buffers take; a missing or longer one makes
// the updater refuse the patch (failure 9 for unique, else 7).
struct VersionKey {
    const char* key;
    // Counted without the terminating NUL.
    std::size_t longest;
    bool digits;
};
// The limits of 4 and 8 digits also matter to CheckVersion(), which converts majorversion and
// buildnumber with stoul() and relies on them being too short to overflow.
constexpr VersionKey kVersionKeys[] = {
    {"unique", 128, false},          {"majorversion", 4, true},       {"minorversion", 4, true},
    {"buildphase", 16, false},       {"buildnumber", 8, true},        {"extractsize", 127, true},
    {"packageextractsize", 127, true}, {"indexdbextractsize", 127, true}, {"quorhdpackimgextractsize", 127, true},
};
constexpr std::size_t kProductVersionLongest = 32;

// The file names the flash plan and the eMMC installer look for.
constexpr const char* kImageNames[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config",
                                       "FIS Directory"};

// The keys of texts/LANGUAGE/strings that updater -p reads, each into 512 bytes.
constexpr const char* kTextKeys[] = {"not_enough_version", "ldap_with_sha_desc", "incompatible_desc",
                                     "never_support_desc", "full_volume_desc"};
// Includes the terminating NUL, so the longest text has 511 bytes.
constexpr int kTextBuffer = 512;
constexpr char kTextsFolder[] = "texts";

// Stricter than stoul(), which would also take leading blanks, a sign or trailing text.
bool AllDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Works on the description alone, so a bad value is reported before a folder is created. The loop
// has to run first: the conversions at the end depend on the keys being present and made of
// digits.
void CheckVersion(const Description& d)
{
    std::map<std::string, std::string> values(d.version.begin(), d.version.end());
    for (const VersionKey& k : kVersionKeys) {
        const auto it = values.find(k.key);
        if (it == values.end() || it->second.empty()) {
            Fail(std::string("version: no \"") + k.key + "\": the updater refuses a patch without it");
        }
        if (it->second.size() > k.longest) {
            Fail(std::string("version.") + k.key + ": longer than " + std::to_string(k.longest) +
                 " characters, which the updater does not read");
        }
        if (k.digits && !AllDigits(it->second)) {
            Fail(std::string("version.") + k.key + ": \"" + it->second + "\" is not a decimal number");
        }
    }
    // The one optional key here: only its length is tested, and only when it is given.
    if (const auto it = values.find("productversion"); it != values.end() && it->second.size() > kProductVersionLongest) {
        Fail("version.productversion: longer than " + std::to_string(kProductVersionLongest) +
             " characters, which the updater does not read");
    }
    // Compares the number, not the text, so "0000" is refused while "0012" passes as 12.
    if (std::stoul(values["buildnumber"]) == 0) {
        Fail("version.buildnumber: 0, which the updater refuses");
    }
    if (std::stoul(values["majorversion"]) < 2) {
        Fail("version.majorversion: below 2, which the updater refuses");
    }
}

void CheckImages(const Description& d)
{
    for (const auto& e : d.entries) {
        // The comparison is exact, including case and blanks: "zimage" is refused. Entries of
        // other groups may have other names.
        if (e.group == "images" && std::find(std::begin(kImageNames), std::end(kImageNames), e.name) == std::end(kImageNames)) {
            std::string names;
            for (const char* name : kImageNames) {
                names += names.empty() ? name : std::string(", ") + name;
            }
            Fail("images: \"" + e.name + "\" is no partition's image (the updater takes " + names + ")");
        }
    }
}

// Every language's strings file, read with the updater's own reader.
void CheckTexts(const fs::path& dir)
{
    const fs::path texts = dir / kTextsFolder;
    std::error_code ec;
    // A patch without texts is accepted. The status is taken without following links, so a link
    // named "texts" does not count as the folder and ends the check here as well.
    if (!fs::is_directory(fs::symlink_status(texts, ec))) {
        return;
    }
    for (const auto& language : fs::directory_iterator(texts)) {
        const std::string where = std::string(kTextsFolder) + "/" + language.path().filename().string();
        // Both tests are needed because is_directory() follows links and would accept a link to a
        // folder. A stray file beside the language folders also fails the build.
        if (!language.is_directory() || language.is_symlink()) {
            Fail(where + ": not a language folder");
        }
        const fs::path strings = language.path() / "strings";
        if (!fs::is_regular_file(fs::symlink_status(strings, ec))) {
            Fail(where + "/strings: missing (updater -p reads it)");
        }
        for (const char* key : kTextKeys) {
            char value[kTextBuffer] = "";
            // Only the result counts here; the text is dropped. Zero or less is a failure, and a
            // negative result is reported as a text too long for the buffer.
            const int found = QLIBCFileGetKeyValue(strings.c_str(), key, value, sizeof(value), 0);
            if (found <= 0) {
                Fail(where + "/strings: no \"" + key + "\" that updater -p can read" +
                     (found < 0 ? " (its text must be shorter than 512 bytes)" : ""));
            }
        }
        char templ[kTextBuffer] = "";
        // The result needs no test, since the loop above has just read this key from the same file
        // into a buffer of the same size.
        QLIBCFileGetKeyValue(strings.c_str(), "not_enough_version", templ, sizeof(templ), 0);
        std::size_t conversions = 0;
        for (const char* c = templ; *c != '\0'; ++c) {
            // A literal "%%" is stepped over as a pair; otherwise its second '%' would be taken
            // for the start of a conversion.
            if (c[0] == '%' && c[1] == '%') {
                ++c;
            } else if (c[0] == '%') {
                // Anything but %s counts 2, so a single one already spoils the total of 1.
                // "Install %s first" gives 1; "%d", "%5s" or a lone '%' at the end give 2, as does
                // "%s %s".
                conversions += c[1] == 's' ? 1 : 2;
            }
        }
        if (conversions != 1) {
            Fail(where + "/strings: not_enough_version must hold exactly one %s and no other conversion");
        }
    }
}

// Holds the rules that apply even with --no-updater-checks, because the files written later depend
// on them. It takes the description as non-const since it also merges the --partition options into
// the entries.
void Validate(Description& d, const std::map<std::string, std::string>& partitions)
{
    for (const auto& [key, value] : d.version) {
        if (const std::string why = UnreadableKey(key); !why.empty()) {
            Fail("version: the key \"" + key + "\" could not be read back from VERSION: " + why);
        }
        // VersionText() puts the value between quotes without escaping, so a quote or a line break
        // would end it early.
        if (value.find_first_of("\"\n\r") != std::string::npos) {
            Fail("version." + key + ": a value cannot hold a quote or a line break");
        }
    }
    // Seeded with the files this program writes itself, so one insert below finds both a reserved
    // name and a duplicate. The manifest names are reserved even when the patch is not signed.
    std::set<std::string> names{kVersionFile, qc::kChecksumFileName, qm::kManifestName, qm::kSignatureName};
    std::set<std::string> images;
    for (auto& e : d.entries) {
        // A name must be a single path component, so that joining it to the staging folder cannot
        // lead outside: "a/b" and ".." are refused. Line breaks would split the checksum line.
        if (e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
            e.name.find_first_of("\n\r") != std::string::npos || e.name.size() > 255) {
            Fail(e.group + ": bad file name \"" + e.name + "\"");
        }
        if (!names.insert(e.name).second) {
            Fail(e.group + ": \"" + e.name + "\" is reserved or given twice");
        }
        if (e.group == "images") {
            images.insert(e.name);
        }
        if (const auto it = partitions.find(e.name); it != partitions.end()) {
            if (e.group != "images") {
                Fail("--partition " + e.name + ": not an image");
            }
            // The command line overrides the description's partition.
            e.partition = it->second;
        }
        // The partition becomes one more word of the image's checksum line, so it can hold no
        // blank, and an image that gets no line could not carry it.
        if (!e.partition.empty() && (!IsWord(e.partition) || !Unlistable(e.name).empty())) {
            Fail(e.name + ": the partition must be one word and the image listable");
        }
    }
    // Possible only after the loop, when the set of images is complete. A mistyped --partition
    // file name would otherwise have no effect and go unnoticed.
    for (const auto& [file, part] : partitions) {
        if (images.count(file) == 0) {
            Fail("--partition " + file + ": no such image in the description");
        }
    }
}

// Removes a half-built directory unless it was handed over.
class StagingDir {
public:
    explicit StagingDir(const fs::path& final)
    {
        // Placed beside the final folder so that both are on the same file system, since rename()
        // cannot move a folder across two.
        std::string pattern = final.string() + ".partial-XXXXXX";
        // Replaces the six X in the string itself with a unique suffix and creates the folder with
        // mode 0700, which Build() widens at the end.
        if (mkdtemp(pattern.data()) == nullptr) {
            Fail("cannot create a folder beside " + final.string() + ": " + std::strerror(errno));
        }
        path_ = pattern;
    }
    // Two copies would each remove the same folder.
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    ~StagingDir()
    {
        if (!path_.empty()) {
            // The destructor also runs while a Failure is on its way to main(); a second exception
            // from here would end the program, so errors in the removal are dropped.
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    void Commit(const fs::path& final)
    {
        std::error_code ec;
        fs::rename(path_, final, ec);
        if (ec) {
            Fail("cannot rename " + path_.string() + " to " + final.string() + ": " + ec.message());
        }
        // An empty path tells the destructor that there is nothing to remove. When the rename
        // fails this line is not reached, and the staging folder is still cleaned up.
        path_.clear();
    }

private:
    fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing before the test flushes the buffer, so a full disk shows in the stream's state. A
    // failed open is caught by the same test.
    out.close();
    if (!out) {
        Fail("cannot write " + path.string());
    }
}

void Place(const Entry& e, const fs::path& dir)
{
    const fs::path target = dir / e.name;
    std::error_code ec;
    if (e.content) {
        WriteFile(target, *e.content);
        // Set explicitly, so the result does not depend on the umask of whoever builds the patch.
        fs::permissions(target, e.mode.value_or(static_cast<fs::perms>(0644)), ec);
    } else {
        // Follows links, so a source that is a link to a regular file is judged and copied as that
        // file. Links inside a copied folder stay links.
        const fs::file_status st = fs::status(*e.source, ec);
        if (ec) {
            Fail(e.group + ": " + e.source->string() + ": " + ec.message());
        }
        if (fs::is_directory(st)) {
            // These groups need a checksum line, which only a regular file gets.
            if (e.group == "images" || e.group == "payload") {
                Fail(e.group + ": " + e.source->string() + " is a folder");
            }
            fs::copy(*e.source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(*e.source, target, ec);
        } else {
            Fail(e.group + ": " + e.source->string() + " is neither a file nor a folder");
        }
        // Skipped after a failed copy, because a successful permissions() would clear the error
        // that the common test below reports.
        if (!ec && e.mode) {
            fs::permissions(target, *e.mode, ec);
        }
    }
    if (ec) {
        Fail("cannot copy " + e.name + ": " + ec.message());
    }
}

std::string VersionText(const Description& d)
{
    std::string text;
    for (const auto& [key, value] : d.version) {
        // Gives lines such as buildnumber="1234". Nothing is escaped; Validate() has already
        // refused keys and values that would not read back.
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

std::string Lower(std::string s)
{
    for (char& c : s) {
        // The cast keeps bytes above 0x7F from reaching tolower() as negative values, for which
        // its behaviour is undefined.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Runs the checksum program on the files as they lie in the folder, so all entries and VERSION
// must already be in place. The description supplies only the names, their order and the
// partitions.
std::string ChecksumText(const Description& d, const fs::path& dir, const std::string& tool)
{
    struct Listed {
        std::string name;
        std::string partition;
    };
    std::vector<Listed> listed;
    for (const auto& e : d.entries) {
        if (!fs::is_regular_file(fs::symlink_status(dir / e.name))) {
            continue;  // folders are not listed
        }
        // An unlistable name costs the file its checksum line but does not stop the build.
        if (const std::string why = Unlistable(e.name); !why.empty()) {
            fprintf(stderr, "%s: note: %s is not listed in %s: %s\n", kProgram, e.name.c_str(),
                    qc::kChecksumFileName, why.c_str());
            continue;
        }
        listed.push_back({e.name, e.partition});
    }
    // Added after the loop, so VERSION has the last line before the trailer and counts in the sums
    // like the other files.
    listed.push_back({kVersionFile, {}});

    std::string text;
    qc::TrailerSums sums;
    for (const auto& item : listed) {
        std::string line;
        const int rc = qc::MakeLine(tool.c_str(), dir.c_str(), item.name.c_str(), line);
        if (rc != QUOR_CKSUM_OK) {
            char code[16];
            snprintf(code, sizeof(code), "0x%04X", rc);
            Fail("cannot make the checksum line of " + item.name + " (" + code + ") with " + tool);
        }
        // The line is parsed back because the trailer needs its three numbers, and so that a
        // program printing another format is noticed here instead of on the appliance.
        const auto fields = qc::ParseFileLine(line);
        const auto size = fields ? qc::ParseDecimal(fields->size) : std::nullopt;
        const auto key = fields ? qc::ParseDecimal(fields->key) : std::nullopt;
        const auto sample = fields ? qc::ParseDecimal(fields->sample) : std::nullopt;
        // The order matters: if the line did not parse, size is empty as well, so the test ends
        // before fields is dereferenced.
        if (!size || !key || !sample || fields->name != item.name) {
            Fail(tool + " printed an unexpected line for " + item.name + ": " + line);
        }
        sums.Add(*size, *key, *sample);
        if (!item.partition.empty()) {
            // Goes in before the line's final character, the line break, so a line ending in
            // "rd.bin" then ends in "rd.bin rd.gz". The length test below counts the line break
            // too.
            line.insert(line.size() - 1, " " + item.partition);
            if (line.size() > qc::kMaxLineLength) {
                Fail("the checksum line of " + item.name + " with its partition is longer than " +
                     std::to_string(qc::kMaxLineLength) + " characters");
            }
        }
        text += line;
    }

    // The boot installer picks an image's lines by a case-insensitive search
    // for its partition name; more than one hit would drag a stranger along.
    for (const auto& e : d.entries) {
        if (e.group != "images" || !Unlistable(e.name).empty()) {
            continue;
        }
        // Without a partition the file name is searched for. With an image "vendor" and a
        // companion "vendor.txz" the search finds two lines and the note is printed; the build
        // goes on.
        const std::string pattern = Lower(e.partition.empty() ? e.name : e.partition);
        std::size_t hits = 0;
        for (std::size_t at = 0; at < text.size();) {
            // Always finds a line break, since each line in the text ends with one. The trailer is
            // not added yet and so is not searched.
            const std::size_t end = text.find('\n', at);
            if (Lower(text.substr(at, end - at)).find(pattern) != std::string::npos) {
                ++hits;
            }
            at = end + 1;
        }
        if (hits != 1) {
            fprintf(stderr, "%s: note: a search for \"%s\" finds %zu lines of %s\n", kProgram, pattern.c_str(),
                    hits, qc::kChecksumFileName);
        }
    }
    // The sums were gathered in the same loop as the lines, so the trailer matches exactly the
    // files that are listed.
    return text + sums.Line();
}

// Installed, our cksum lies in a private folder (the host's cksum, which
// knows no -o 3, may stand beside this program); in a build tree, beside it.
std::string DefaultTool()
{
    std::error_code ec;
    // Gives the program's real location even when the shell found it through PATH. If the link
    // cannot be read, main() makes the bare name absolute against the current folder.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "cksum";
    }
    const fs::path installed = (self.parent_path() / QUOR_PRIVATE_CKSUM).lexically_normal();
    // The private copy is taken only if it can be executed; otherwise the cksum beside the program
    // is named, and Build() tests whether that exists.
    return access(installed.c_str(), X_OK) == 0 ? installed.string() : (self.parent_path() / "cksum").string();
}

// The fresh file that replaces `name` by rename. (Appended piecewise:
// g++ 12 at -O2 warns wrongly about "." + std::string.)
std::string TempName(const std::string& name)
{
    // "manifest.quor" becomes ".manifest.quor.new". SignFolder() uses the same function to find
    // leftovers, so writing and cleaning up agree on the name.
    std::string temp = ".";
    temp += name;
    temp += ".new";
    return temp;
}

// Writes `content` to `name` in the folder `dir` through a fresh file that
// replaces it by rename, never following a link planted at either name.
void WriteInFolder(int dir, const std::string& name, const std::string& content)
{
    const std::string temp = TempName(name);
    // Clears what an interrupted run may have left, since the exclusive open below fails if the
    // name exists. ENOENT is the normal case.
    if (unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) {
        Fail("cannot remove " + temp + ": " + std::strerror(errno));
    }
    quor::UniqueFd fd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::size_t done = 0;
    // One write() may take only part of the data, so the loop continues from where it stopped. If
    // the open failed the body is not entered, and errno still holds the reason for the message.
    while (fd && done < content.size()) {
        const ssize_t put = write(fd.Get(), content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    // The data is forced to disk before the rename, so that a crash cannot leave the final name on
    // an incomplete file. Release() hands the descriptor to close(), so its owner does not close
    // it again and the result of close() can be tested.
    const bool written = fd && done == content.size() && fsync(fd.Get()) == 0 && close(fd.Release()) == 0;
    if (!written || renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        // Saved first, because unlinkat() may change errno.
        const std::string why = std::strerror(errno);
        unlinkat(dir, temp.c_str(), 0);
        Fail("cannot write " + name + ": " + why);
    }
}

// The build the manifest signs: buildnumber in the patch's VERSION. A patch
// without one is signed as build 0, which quor-verify takes only with
// --allow-downgrade.
std::uint64_t PatchBuild(const fs::path& folder)
{
    const std::string path = (folder / kVersionFile).string();
    char text[32] = "";
    if (QLIBCFileGetKeyValue(path.c_str(), "buildnumber", text, sizeof(text), 0) <= 0) {
        fprintf(stderr, "quor-mkpatch: %s has no buildnumber: signed as build 0\n", path.c_str());
        return 0;
    }
    std::uint64_t build = 0;
    const char* end = text + strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, build);
    // The whole text must be a number: "12a" stops at the 'a', and a value beyond 64 bits sets ec.
    // Unlike a missing buildnumber, which counts as 0, a malformed one stops the signing.
    if (ec != std::errc() || stop != end) {
        Fail(path + ": buildnumber \"" + text + "\" is not a number");
    }
    return build;
}

// The model the manifest signs: unique in the patch's VERSION. A patch that
// names no model is not signed: quor-verify could not tell it from a patch
// for any other appliance.
std::string PatchModel(const fs::path& folder)
{
    const std::string path = (folder / kVersionFile).string();
    // Room for 128 characters and the NUL, the same limit kVersionKeys sets for unique.
    char text[129] = "";
    if (QLIBCFileGetKeyValue(path.c_str(), "unique", text, sizeof(text), 0) <= 0 || text[0] == '\0') {
        Fail(path + " has no unique: the signature must name the patch's model");
    }
    return text;
}

// Lists the whole patch folder, signs the list and writes both into it.
void SignFolder(const fs::path& folder, const std::string& keyFile)
{
    // The scan and both writes go through this descriptor, so they reach the same folder even if
    // its path is changed meanwhile.
    quor::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        Fail(folder.string() + ": " + std::strerror(errno));
    }
    // Leftovers of an interrupted signing would otherwise be listed.
    for (const char* name : {qm::kManifestName, qm::kSignatureName}) {
        unlinkat(dir.Get(), TempName(name).c_str(), 0);
    }
    std::vector<qm::Entry> entries;
    std::string error;
    if (!qs::ScanTree(
            dir.Get(), [](const std::string&, std::uint64_t) { return true; }, entries, error)) {
        Fail("cannot sign " + folder.string() + ": " + error);
    }
    const std::string manifest = qm::Format(entries, {PatchBuild(folder), PatchModel(folder)});
    std::string signature;
    // Signs the very string that is written below; a manifest formatted again or altered after
    // this point would no longer match its signature.
    if (!qs::Sign(keyFile, manifest, signature, error)) {
        Fail(error);
    }
    WriteInFolder(dir.Get(), qm::kManifestName, manifest);
    WriteInFolder(dir.Get(), qm::kSignatureName, signature);
}

// Checks what it can before it creates anything: the description, the checksum program and the
// output name. After that the work happens in the staging folder, and the final name is touched
// only by the last step.
void Build(const fs::path& descriptionFile, const fs::path& out, const std::string& tool,
           const std::map<std::string, std::string>& partitions, const std::string& signKey, bool updaterChecks)
{
    Description d = ReadDescription(descriptionFile);
    Validate(d, partitions);
    if (updaterChecks) {
        CheckVersion(d);
        CheckImages(d);
    }
    if (access(tool.c_str(), X_OK) != 0) {
        Fail("no checksum program at " + tool + " (see --cksum)");
    }
    // "out/" names the folder "out": without the separator, so the staging
    // folder lands beside it and a link named there is not followed.
    fs::path final = fs::absolute(out).lexically_normal();
    if (!final.has_filename()) {
        final = final.parent_path();
    }
    // The root folder has no place beside it for the staging folder.
    if (final == final.root_path() || final.filename() == "." || final.filename() == "..") {
        Fail(out.string() + ": not a folder name");
    }
    std::error_code ec;
    // Looks at the name itself without following a link, so a dangling link also counts as
    // existing and a link to an empty folder is refused.
    const bool exists = fs::exists(fs::symlink_status(final, ec));
    if (exists && !(fs::is_directory(fs::symlink_status(final)) && fs::is_empty(final, ec))) {
        Fail(out.string() + " exists and is not an empty folder");
    }
    StagingDir staging(final);
    for (const auto& e : d.entries) {
        Place(e, staging.path());
    }
    // Waits until the entries are placed, since it reads the strings files from the copied folder.
    if (updaterChecks) {
        CheckTexts(staging.path());
    }
    WriteFile(staging.path() / kVersionFile, VersionText(d));
    fs::permissions(staging.path() / kVersionFile, static_cast<fs::perms>(0644), ec);
    // VERSION must be written before this, as it gets a line of its own. The checksum file is
    // created only after its text is complete and so does not list itself.
    WriteFile(staging.path() / qc::kChecksumFileName, ChecksumText(d, staging.path(), tool));
    fs::permissions(staging.path(), static_cast<fs::perms>(0755), ec);
    // Comes last because the manifest covers every file, checksum.quor and VERSION included. A
    // file changed after signing would no longer match it.
    if (!signKey.empty()) {
        SignFolder(staging.path(), signKey);
    }
    // rename() replaces an empty folder in one step, so a failure keeps it.
    staging.Commit(final);
}

// A null message means that getopt_long() has already printed what was wrong.
int Usage(const char* message)
{
    if (message != nullptr) {
        fprintf(stderr, "%s: %s\n", kProgram, message);
    }
    fprintf(stderr,
            "Usage: %s [OPTION]... DESCRIPTION OUTDIR\n"
            "  or:  %s --sign KEY --sign-only PATCHDIR\n"
            "Try '%s --help' for more information.\n",
            kProgram, kProgram, kProgram);
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Starts above the range of a char, so a long option cannot be mistaken for the letter 'h'.
    enum { kOptCksum = 1000, kOptPartition, kOptSign, kOptSignOnly, kOptNoUpdaterChecks };
    static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                   {"cksum", required_argument, nullptr, kOptCksum},
                                   {"partition", required_argument, nullptr, kOptPartition},
                                   {"sign", required_argument, nullptr, kOptSign},
                                   {"sign-only", no_argument, nullptr, kOptSignOnly},
                                   {"no-updater-checks", no_argument, nullptr, kOptNoUpdaterChecks},
                                   {nullptr, 0, nullptr, 0}};
    // Empty means that --cksum was not given; main() then looks for the default, and --sign-only
    // can tell that the option was not used.
    std::string tool;
    std::string signKey;
    bool signOnly = false;
    bool updaterChecks = true;
    std::map<std::string, std::string> partitions;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            fputs(kHelp, stdout);
            return 0;
        case kOptCksum:
            tool = optarg;
            break;
        case kOptPartition: {
            const std::string arg = optarg;
            const std::size_t eq = arg.find('=');
            // Splits at the first '=' and requires both halves, as in "rd.bin=rd.gz". For a FILE
            // given twice the last partition wins.
            if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
                return Usage("--partition takes FILE=PARTITION");
            }
            partitions[arg.substr(0, eq)] = arg.substr(eq + 1);
            break;
        }
        case kOptSign:
            signKey = optarg;
            // An empty key name is refused because an empty signKey later means "do not sign":
            // --sign with an unset shell variable would otherwise yield an unsigned patch.
            if (signKey.empty()) {
                return Usage("--sign needs a key file");
            }
            break;
        case kOptSignOnly:
            signOnly = true;
            break;
        case kOptNoUpdaterChecks:
            updaterChecks = false;
            break;
        default:
            return Usage(nullptr);
        }
    }
    if (signOnly) {
        // The other options affect only a build, so they are refused here instead of being
        // ignored.
        if (signKey.empty() || !tool.empty() || !partitions.empty() || !updaterChecks) {
            return Usage("--sign-only takes --sign KEY and no other option");
        }
        if (argc - optind != 1) {
            return Usage("--sign-only takes one patch directory");
        }
    } else if (argc - optind != 2) {
        return Usage("a description and an output folder are required");
    }
    try {
        if (signOnly) {
            SignFolder(argv[optind], signKey);
            return 0;
        }
        // Absolute, since the lines are made from inside the patch folder.
        Build(argv[optind], argv[optind + 1], fs::absolute(tool.empty() ? DefaultTool() : tool).string(),
              partitions, signKey, updaterChecks);
    } catch (const Failure& f) {
        // Failure is not derived from std::exception and needs its own handler. The one below
        // takes what the library throws, such as errors of file system calls made without an
        // error_code.
        fprintf(stderr, "%s: %s\n", kProgram, f.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
    return 0;
}
