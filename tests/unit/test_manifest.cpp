// The signed manifest's format (path spelling, parsing, refusals) and the
// walk of a patch directory that both the signer and the verifier make.
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/manifest.h"
#include "quor/patch_signature.h"
#include "quor/unique_fd.h"
#include "support.h"

namespace qm = quor::manifest;
namespace qs = quor::signature;

namespace {

// The digest expected for a/x/f in the listing test, which fills that file with the three bytes
// abc. Change one and the other must follow.
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each row is checked in both directions, so escaping loses nothing. Space and the percent sign
// are printable but still escaped: a raw space would end the word in a manifest line, and a raw
// percent sign would read as the start of an escape.
TEST(ManifestPath, EscapesEveryByteOutsidePrintableAsciiAndThePercentSign)
{
    // Escapes work byte by byte with upper-case hex digits: the two UTF-8 bytes c3 a9 of one
    // accented letter become %C3%A9, not one combined code.
    const struct {
        std::string raw;
        std::string escaped;
    } cases[] = {
        {"packages/a.spk", "packages/a.spk"},
        {"RedBoot Config", "RedBoot%20Config"},
        {"100%", "100%25"},
        {"line\nbreak\r", "line%0Abreak%0D"},
        {"tab\there", "tab%09here"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"del\x7f", "del%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::EscapePath(c.raw), c.escaped) << c.raw;
        EXPECT_EQ(qm::UnescapePath(c.escaped), c.raw) << c.escaped;
    }
}

// The rows are truncated escapes, digits that are not hex, lower-case hex, an escape for a letter
// that needs none (%41 is A), and raw bytes that must be escaped. Accepting any of them would give
// some path a second spelling.
TEST(ManifestPath, RefusesEverySpellingButTheOneWritten)
{
    // Two spellings of one path would let a listed name match another file.
    for (const char* escaped : {"%2", "a%", "%zz", "%0a", "%41", "a b", "a\tb", "caf\xc3\xa9"}) {
        EXPECT_FALSE(qm::UnescapePath(escaped)) << escaped;
    }
}

TEST(ManifestPath, AcceptsOnlyPlainRelativePaths)
{
    // Dots are refused only when a whole component is "." or "..". Names that merely begin with
    // dots or consist of three are ordinary.
    for (const char* good : {"a", "a/b", "..a", "a/.b", "..."}) {
        EXPECT_TRUE(qm::IsValidPath(good)) << good;
    }
    // The rows are std::string rather than char pointers because one holds a NUL byte: the
    // explicit length 3 keeps the b behind it, where a C string would end after the a. The last
    // row is one byte over the length limit.
    for (const std::string& bad :
         std::vector<std::string>{"", "/a", "a/", "a//b", ".", "..", "./a", "a/../b", "a/.",
                                  std::string("a\0b", 3), std::string(qm::kMaxPathBytes + 1, 'x')}) {
        EXPECT_FALSE(qm::IsValidPath(bad)) << bad;
    }
}

// The entries stand in byte order of their paths, which Parse insists on: R (0x52) sorts before p
// (0x70), and a folder before what lies in it. Reordering them would make the round trip fail.
std::vector<qm::Entry> Sample()
{
    qm::Entry file{"RedBoot Config", qm::Kind::File, 3, {}, 0644};
    // Filling all 32 bytes with one value makes the expected hex simply ab repeated 32 times.
    file.sha256.fill(0xab);
    return {file, {"packages", qm::Kind::Folder, 0, {}, 01755}, {"packages/a\nb", qm::Kind::File, 0, {}, 0}};
}

// The exact text is pinned because a signature covers bytes, not meaning. Modes are four octal
// digits, so 0 is written 0000 and the sticky bit shows in 1755; a folder line carries neither
// size nor digest.
TEST(ManifestFormat, WritesOneLinePerEntryAndReadsItBack)
{
    const std::string text = qm::Format(Sample(), {7321, "quor x86"});
    EXPECT_EQ(text,
              "quor-manifest 3\n"
              "build 7321\n"
              "model quor%20x86\n"
              "f 0644 3 abababababababababababababababababababababababababababababababab RedBoot%20Config\n"
              "d 1755 packages\n"
              "f 0000 0 " +
                  std::string(64, '0') + " packages/a%0Ab\n");
    std::vector<qm::Entry> back;
    qm::Header header;
    std::string error;
    ASSERT_TRUE(qm::Parse(text, back, header, error)) << error;
    EXPECT_EQ(header.build, 7321u);
    EXPECT_EQ(header.model, "quor x86");
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].path, Sample()[i].path);
        EXPECT_EQ(back[i].kind, Sample()[i].kind);
        EXPECT_EQ(back[i].size, Sample()[i].size);
        EXPECT_EQ(back[i].sha256, Sample()[i].sha256);
        EXPECT_EQ(back[i].mode, Sample()[i].mode);
    }
    // The vector still holds the three entries of the parse above, so finding it empty afterwards
    // also shows that Parse drops old contents.
    EXPECT_TRUE(qm::Parse("quor-manifest 3\nbuild 0\nmodel m\n", back, header, error)) << "an empty patch";
    EXPECT_TRUE(back.empty());
}

TEST(ManifestFormat, RefusesMalformedManifestsNamingTheLine)
{
    const std::string hash(64, 'a');
    const std::string head = "quor-manifest 3\nbuild 1\nmodel m\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "empty"},
        {"quor-manifest 4\n", "line 1: not \"quor-manifest 3\""},
        {"quor-manifest 1\nd a\n", "line 1: a version 1 manifest"},
        {"quor-manifest 2\nbuild 1\nd 0755 a\n", "line 1: a version 2 manifest, which does not sign the model"},
        {"quor-manifest 3", "line 1: no newline at the end"},
        {"quor-manifest 3\n", "no build line"},
        {"quor-manifest 3\nd 0755 a\n", "line 2: not \"build NUMBER\""},
        {"quor-manifest 3\nbuild 07\n", "line 2: not \"build NUMBER\""},
        {"quor-manifest 3\nbuild 1\n", "no model line"},
        {"quor-manifest 3\nbuild 1\nd 0755 a\n", "line 3: not \"model NAME\""},
        {"quor-manifest 3\nbuild 1\nmodel \n", "line 3: not \"model NAME\""},
        {"quor-manifest 3\nbuild 1\nmodel a b\n", "line 3: not \"model NAME\""},
        {head + "d 0755 a\nd 0755 b", "line 5: no newline at the end"},
        {head + "d 0755 b\nd 0755 a\n", "line 5: not in order"},
        {head + "d 0755 a\nf 0644 1 " + hash + " a\n", "line 5: not in order"},
        {head + "d 0755 a.b\nd 0755 a/x\nd 0755 a\n", "line 6: not in order"},
        {head + "d 755 a\n", "line 4: bad mode"},
        {head + "d 0855 a\n", "line 4: bad mode"},
        {head + "d 10755 a\n", "line 4: bad mode"},
        {head + "d a\n", "line 4: bad mode"},
        {head + "f 0644 01 " + hash + " a\n", "line 4: bad size"},
        {head + "f 0644 -1 " + hash + " a\n", "line 4: bad size"},
        {head + "f 0644 18446744073709551616 " + hash + " a\n", "line 4: bad size"},
        {head + "f 0644 1 " + std::string(64, 'A') + " a\n", "line 4: bad SHA-256"},
        {head + "f 0644 1 " + hash.substr(1) + " a\n", "line 4: bad SHA-256"},
        {head + "x 0755 a\n", "line 4: unknown entry kind"},
        {head + "d 0755 a b\n", "line 4: extra words"},
        {head + "d 0755 a\r\n", "line 4: bad path"},
        {head + "d 0755 a/../b\n", "line 4: bad path"},
        {head + "d 0755 %00\n", "line 4: bad path"},
        {head + "d 0755 \n", "line 4: bad path"},
        {head + "d " + std::string(qm::kMaxLineLength, 'a') + "\n", "line 4: longer than"},
    };
    for (const auto& c : cases) {
        std::vector<qm::Entry> entries;
        qm::Header header;
        std::string error;
        EXPECT_FALSE(qm::Parse(c.text, entries, header, error)) << c.text;
        // rfind with position 0 tests for a prefix, so a row may give only the start of the
        // message, as "longer than" does without the limit.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
}

// A scratch patch directory and the walk over it. Each test or case builds its own, so nothing
// planted for one is seen by the next.
struct Tree {
    quor::test::TempDir dir;
    std::string Make(const std::string& name) const
    {
        std::filesystem::create_directories(dir.File(name));
        return dir.File(name);
    }
    // The walk starts from a directory descriptor, which is held in fd until ScanTree has
    // returned. By default every file is hashed and no extra rules apply.
    bool Scan(std::vector<qm::Entry>& entries, std::string& error, const qs::WantHash& want = All,
              const qs::ScanRules& rules = {}) const
    {
        const quor::UniqueFd fd(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
        return qs::ScanTree(fd.Get(), want, entries, error, rules);
    }
    static bool All(const std::string&, std::uint64_t) { return true; }
};

// The order is by bytes of the full path, not folder by folder: a.b comes between a/ and its
// contents because "." sorts before "/". The manifest and signature names are left out only at the
// top, so a copy deeper down is still listed.
TEST(ScanTree, ListsFilesAndFoldersInPathOrderLeavingOutTheTopManifest)
{
    Tree t;
    t.Make("a/x");
    t.Make("a.b");
    t.Make("empty");
    t.dir.Write("a/x/f", "abc");
    t.dir.Write("z", "");
    t.dir.Write(qm::kManifestName, "old");
    t.dir.Write(qm::kSignatureName, "old");
    t.dir.Write(std::string("a/") + qm::kManifestName, "planted below the top: listed");
    std::vector<qm::Entry> entries;
    std::string error;
    ASSERT_TRUE(t.Scan(entries, error)) << error;
    std::vector<std::string> paths;
    for (const auto& e : entries) {
        // The trailing slash is added here so that one list of strings checks kind as well as
        // path.
        paths.push_back(e.path + (e.kind == qm::Kind::Folder ? "/" : ""));
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"a/", "a.b/", "a/manifest.quor", "a/x/", "a/x/f", "empty/", "z"}));
    EXPECT_EQ(qm::DigestHex(entries[4].sha256), kAbcSha256);
    EXPECT_EQ(entries[4].size, 3u);
}

// A file the filter declines is still listed with its size, but its digest stays all zero.
TEST(ScanTree, HashesOnlyWhatTheCallerWants)
{
    Tree t;
    t.dir.Write("skip", "abc");
    std::vector<qm::Entry> entries;
    std::string error;
    ASSERT_TRUE(t.Scan(entries, error, [](const std::string&, std::uint64_t) { return false; })) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 3u);
    EXPECT_EQ(entries[0].sha256, qm::Digest{});
}

// The link to ".." resolves from sub to the top of the tree, so a walk that followed it would come
// round to sub again.
TEST(ScanTree, RefusesLinksAndSpecialFilesWithoutOpeningThem)
{
    // A FIFO opened for reading would block the walk forever.
    const struct {
        const char* what;
        // ASSERT_EQ returns from the function it stands in, so it needs one that returns void; a
        // failure in the lambda ends only the planting, not the test.
        void (*plant)(const std::string& path);
        const char* error;
    } cases[] = {
        {"link out", [](const std::string& p) { ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0); },
         "a symbolic link"},
        {"link in", [](const std::string& p) { ASSERT_EQ(symlink("..", p.c_str()), 0); }, "a symbolic link"},
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
    };
    for (const auto& c : cases) {
        Tree t;
        t.Make("sub");
        t.dir.Write("sub/ok", "fine");
        c.plant(t.dir.File("sub/planted"));
        std::vector<qm::Entry> entries;
        std::string error;
        EXPECT_FALSE(t.Scan(entries, error)) << c.what;
        EXPECT_EQ(error, std::string("sub/planted: ") + c.error) << c.what;
    }
}

// What a verifying walk refuses: an entry that someone besides root could
// have written, and the first name the manifest does not list, escaped as
// the manifest writes it (a newline in a name cannot forge a line).
TEST(ScanTree, VerifyingWalkRefusesUntrustedEntriesAndTheFirstUnlistedName)
{
    // An ordinary user cannot give files to uid 65534, and that user's own files would already be
    // refused as not root's, hiding the other reasons.
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another user need root";
    }
    const struct {
        const char* what;
        // The second-link case puts its hard link beside the tree, not in it, so the walk can
        // notice it only by the link count of sub/ok.
        void (*plant)(const Tree& t);
        const char* error;
    } cases[] = {
        {"file of another user", [](const Tree& t) { ASSERT_EQ(chown(t.dir.File("sub/ok").c_str(), 65534, 0), 0); },
         "sub/ok: not root's"},
        {"folder of another user", [](const Tree& t) { ASSERT_EQ(chown(t.dir.File("sub").c_str(), 65534, 65534), 0); },
         "sub: not root's"},
        {"setuid file", [](const Tree& t) { ASSERT_EQ(chmod(t.dir.File("sub/ok").c_str(), 04755), 0); },
         "sub/ok: setuid or setgid"},
        {"group-writable folder", [](const Tree& t) { ASSERT_EQ(chmod(t.dir.File("sub").c_str(), 0775), 0); },
         "sub: writable by group or others"},
        {"second link", [](const Tree& t) { ASSERT_EQ(link(t.dir.File("sub/ok").c_str(), (t.dir.path + "-link").c_str()), 0); },
         "sub/ok: more than one link"},
        {"unlisted name", [](const Tree& t) { t.dir.Write("sub/a\nquor-verify: x verified", ""); },
         "sub/a%0Aquor-verify:%20x%20verified: not in the manifest (added)"},
    };
    for (const auto& c : cases) {
        Tree t;
        // Modes are set explicitly because the umask decides what creation leaves; a
        // group-writable folder would be refused before the planted fault is reached.
        chmod(t.dir.path.c_str(), 0755);
        t.Make("sub");
        chmod(t.dir.File("sub").c_str(), 0755);
        t.dir.Write("sub/ok", "fine");
        chmod(t.dir.File("sub/ok").c_str(), 0644);
        // Planting comes after the chmod calls, which would otherwise undo the setuid and
        // group-writable cases.
        c.plant(t);
        qs::ScanRules rules;
        rules.trustedOnly = true;
        // Both regular names are listed, so only the planted one can be reported as added.
        rules.listed = [](const std::string& path) { return path == "sub" || path == "sub/ok"; };
        std::vector<qm::Entry> entries;
        std::string error;
        EXPECT_FALSE(t.Scan(entries, error, Tree::All, rules)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // The extra link lies outside the temporary directory, so it is removed by name; in the
        // other cases there is none and the call fails harmlessly.
        unlink((t.dir.path + "-link").c_str());
    }
}

TEST(ScanTree, RefusesFoldersNestedBeyondTheLimit)
{
    Tree t;
    std::string path = "d";
    // Starting from one folder and adding kMaxDepth more gives kMaxDepth + 1 levels below the top.
    for (int i = 0; i < qm::kMaxDepth; ++i) {
        path += "/d";
    }
    t.Make(path);
    std::vector<qm::Entry> entries;
    std::string error;
    EXPECT_FALSE(t.Scan(entries, error));
    EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
}

}  // namespace
