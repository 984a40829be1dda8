/*
 * Checks the reading, matching, trimming, rewriting and listing calls for key=value files against
 * real files in a fresh temporary directory per test. Most tests are tables: a row writes or
 * plants its input, makes one call, then compares the result, the recorded error and the bytes
 * left behind. The recorded error outlives the call that set it, so a test that expects none
 * clears it first. The write tests also list the directory afterwards, since a temporary file left
 * behind would show only there.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

#include "quor/error.h"
#include "quor/keyvalue.h"
#include "quor/list.h"

namespace fs = std::filesystem;

using quor::test::ReadAll;
using quor::test::TempDir;

namespace {
// Holds a list for one test and frees it at scope exit. The listing calls take the address of
// `list`, because an insertion may move the block to a new place, so read the member again after
// each call instead of keeping a copy of the pointer.
struct ListOwner {
    StrList* list = QLIBCListAlloc(0);
    ~ListOwner() { QLIBCListFree(list); }
    // Copies the strings out, so the result can be sorted and outlives later growth of the list.
    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < list->count; ++i) {
            items.emplace_back(QLIBCListGet(list, i));
        }
        return items;
    }
};
}  // namespace

TEST(KeyValueRead, LineRules)
{
    struct Case {
        const char* what;
        const char* text;
        const char* key;
        // The capacity told to the call, at most the 64 bytes of the real buffer. A smaller number
        // lets a row test the limit while the bytes beyond it stay observable.
        int size;
        // Length of the value plus one for its NUL, 0 when no value is found, -1 on an error. The
        // 12 characters of `quoted value` give 13.
        int result;
        int code;  // recorded code, 0 when none
        const char* value;  // buffer afterwards; "untouched" when the call must not write
    };
    // An absent value and an empty one differ: `key=` gives 0 and leaves the buffer alone, while
    // `key=""` and `key=   ` give 1 and an empty string. A first match without a value also ends
    // the search, so a later `key=late` is not used. In the size rows, 12345 needs 5 + 1 = 6 bytes
    // and fits exactly, while 123456 needs 7 and is refused whole, not cut short.
    const Case cases[] = {
        {"quotes removed", "key=\"quoted value\"\n", "key", 64, 13, 0, "quoted value"},
        {"blanks around =", "key =   spaced \t\n", "key", 64, 7, 0, "spaced"},
        {"quotes keep inner blanks", "key = \"  padded  \"\n", "key", 64, 11, 0, "  padded  "},
        {"lone quote kept", "key=\"\n", "key", 64, 2, 0, "\""},
        {"further = in value", "key=a=b\n", "key", 64, 4, 0, "a=b"},
        {"doubled = starts value", "key==b\n", "key", 64, 3, 0, "=b"},
        {"leading = skipped", "=key=v\n", "key", 64, 2, 0, "v"},
        {"no inline comment", "key=v # note\n", "key", 64, 9, 0, "v # note"},
        {"# comment skipped", "#key=c\nkey=v\n", "key", 64, 2, 0, "v"},
        {"; comment skipped", ";key=c\n", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND, "untouched"},
        {"comment only in column 1", " #key=c\n", "#key", 64, 2, 0, "c"},
        {"CR at the end", "key=value\r\n", "key", 64, 6, 0, "value"},
        {"no LF at the end", "a=1\nkey=last", "key", 64, 5, 0, "last"},
        {"first duplicate wins", "key=1\nkey=2\n", "key", 64, 2, 0, "1"},
        {"sections do not scope", "[s]\nkey=v\n", "key", 64, 2, 0, "v"},
        {"nothing after =", "key=\n", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND, "untouched"},
        {"key alone", "key\n", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND, "untouched"},
        {"first match without value", "key=\nkey=late\n", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND,
         "untouched"},
        {"two quotes are empty", "key=\"\"\n", "key", 64, 1, 0, ""},
        {"blanks are empty", "key=   \n", "key", 64, 1, 0, ""},
        {"case-sensitive key", "KEY=v\n", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND, "untouched"},
        {"key is a prefix", "keys=v\n", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND, "untouched"},
        {"empty file", "", "key", 64, 0, QLIBC_ERR_KEY_NOT_FOUND, "untouched"},
        {"exact fit", "key=12345\n", "key", 6, 6, 0, "12345"},
        {"one byte too long", "key=123456\n", "key", 6, -1, QLIBC_ERR_BUFFER_TOO_SMALL, "untouched"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Write("conf", c.text);
        char buffer[64];
        // Fills the buffer without a NUL, so a stray write anywhere in the 64 bytes shows up
        // below.
        memset(buffer, '@', sizeof(buffer));
        // Makes a code of 0 mean that this call recorded nothing, whatever the row before it left.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), c.key, buffer, c.size, 0), c.result) << c.what;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.what;
        if (strcmp(c.value, "untouched") == 0) {
            // Compared by explicit length, because an untouched buffer holds no terminator for a C
            // string comparison.
            EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(64, '@')) << c.what;
        } else {
            EXPECT_STREQ(buffer, c.value) << c.what;
        }
    }
}

// The value is handed out as a C string: its reported length must be the
// string's, so a NUL byte ends the line's text for key and value alike.
TEST(KeyValueRead, NulEndsTheLine)
{
    using namespace std::string_literals;
    TempDir dir;
    // The `s` suffix keeps the bytes after each embedded NUL; a plain literal converted to a
    // string would end at the first one.
    const std::string path = dir.Write("conf", "key = 41890\0\0junk\nhid\0den=x\nhid=y\n"s);
    char buffer[16];
    // Five digits and the NUL make 6; the junk behind the first NUL does not count.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", buffer, sizeof(buffer), 0), 6);
    EXPECT_STREQ(buffer, "41890");
    // The line `hid\0den=x` reads as `hid` with no = sign. It matches as a key without a value and
    // ends the search, so `hid=y` on the next line is never reached.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "hid", buffer, sizeof(buffer), 0), 0);

    // Setting an unrelated key must copy the other lines by their full byte length. Copying them
    // as C strings would lose everything behind the NULs.
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "other", "1", nullptr), 1);
    EXPECT_EQ(ReadAll(path), "key = 41890\0\0junk\nhid\0den=x\nhid=y\nother=1\n"s);
}

TEST(KeyValueRead, UnreadableFilesAndBadArguments)
{
    TempDir dir;
    const std::string path = dir.Write("conf", "key=v\n");
    char buffer[16];
    struct Case {
        const char* what;
        const char* path;
        const char* key;
        char* buffer;
        int options;
        int code;
    };
    // Kept in a named string because the table stores bare pointers; the text of a temporary would
    // be gone before the loop runs.
    const std::string missing = dir.File("missing");
    const Case cases[] = {
        {"missing file", missing.c_str(), "key", buffer, 0, QLIBC_ERR_OPEN},
        {"directory", dir.path.c_str(), "key", buffer, 0, QLIBC_ERR_OPEN},
        {"null path", nullptr, "key", buffer, 0, QLIBC_ERR_BAD_ARGUMENT},
        {"null key", path.c_str(), nullptr, buffer, 0, QLIBC_ERR_BAD_ARGUMENT},
        {"null buffer", path.c_str(), "key", nullptr, 0, QLIBC_ERR_BAD_ARGUMENT},
        {"negative options", path.c_str(), "key", buffer, -1, QLIBC_ERR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        // The size is that of the real array even in the null buffer row, so the pointer is the
        // one thing wrong there.
        EXPECT_EQ(QLIBCFileGetKeyValue(c.path, c.key, c.buffer, sizeof(buffer), c.options), -1) << c.what;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.what;
        // Callers identify a failure by this name as well as by the code, so every refusal must
        // carry the name of the call they made.
        EXPECT_STREQ(QLIBCErrGetFile(), "file_get_key_value") << c.what;
    }
}

TEST(KeyValueLineMatch, LeavesTheRawKeyPartInTheLine)
{
    struct Case {
        const char* line;
        const char* key;
        int match;
        // The line as a C string after the call. The first = is overwritten by a NUL, which leaves
        // the text before it exactly as written, with blanks and quotes. A line without = stays
        // whole, including its LF.
        const char* after;
    };
    // `==key=v` matches although its remaining text is empty, since the leading = signs are
    // skipped for matching but the cut falls on the first of them. A comment line never matches
    // and stays uncut, even when the key asked for is `#key` itself.
    const Case cases[] = {
        {"  key = v\n", "key", 1, "  key "},
        {"\"key\"=v\n", "key", 1, "\"key\""},
        {"==key=v\n", "key", 1, ""},
        {"key\n", "key", 1, "key\n"},
        {"other=v\n", "key", 0, "other"},
        {"#key=v\n", "#key", 0, "#key=v\n"},
        {"===\n", "key", 0, ""},
    };
    for (const Case& c : cases) {
        // The call writes into the line, so each row needs its own modifiable copy of the literal.
        std::string line = c.line;
        EXPECT_EQ(QLIBCFileLineKeyMatch(line.data(), c.key), c.match) << c.line;
        EXPECT_STREQ(line.c_str(), c.after) << c.line;
    }
    EXPECT_EQ(QLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}

TEST(KeyValueTrim, SpaceThenOnePairOfQuotes)
{
    struct Case {
        const char* source;
        const char* trimmed;
    };
    // Blanks go first, then at most one pair of quotes, and blanks inside the quotes stay: `""x""`
    // becomes `"x"`, and `" q "` becomes ` q `. A lone quote is no pair and survives. A vertical
    // tab does not count as a blank.
    const Case cases[] = {
        {"  a b \t\r\n", "a b"}, {"\"x\"", "x"},     {"\"\"", ""},       {"\"", "\""},
        {" \t\r\n ", ""},         {"\" q \"", " q "}, {"\"\"x\"\"", "\"x\""}, {"\v a \v", "\v a \v"},
    };
    for (const Case& c : cases) {
        std::string inPlace = c.source;
        // A null destination means trimming in place.
        EXPECT_EQ(QLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.trimmed)));
        EXPECT_STREQ(inPlace.c_str(), c.trimmed) << c.source;
        std::string source = c.source;
        // Trimming never lengthens the text, so the source length plus one for the NUL is enough
        // room.
        std::vector<char> out(source.size() + 1, '@');
        EXPECT_EQ(QLIBCStrTrimSpace(source.data(), out.data()), static_cast<int>(strlen(c.trimmed)));
        EXPECT_STREQ(out.data(), c.trimmed) << c.source;
        // With a separate destination the source must come through unchanged.
        EXPECT_EQ(source, c.source);
    }
    char text[] = "  ab  ";
    // A destination behind the start of the source but still within it is refused, up to and
    // including the source's NUL at `text + strlen(text)`.
    EXPECT_EQ(QLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(QLIBCStrTrimSpace(text, text + strlen(text)), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QLIBCStrTrimSpace(nullptr, nullptr), -1);
    // Passing the source as its own destination is allowed and works like null. The result also
    // shows that the refused calls above left the text usable.
    EXPECT_EQ(QLIBCStrTrimSpace(text, text), 2);
    EXPECT_STREQ(text, "ab");
    // A destination that starts before the source may still overlap its text.
    char shifted[] = "-  abcdef";
    // The source text begins at index 3 of the array and goes to index 0, so bytes 3 to 5 are both
    // read and written. The copy has to cope with that overlap.
    EXPECT_EQ(QLIBCStrTrimSpace(shifted + 1, shifted), 6);
    EXPECT_STREQ(shifted, "abcdef");
}

TEST(KeyValueWrite, RewritesOneKeyAndKeepsEveryOtherLine)
{
    struct Case {
        const char* what;
        const char* before;
        const char* value;
        // Null selects the plain form of key, =, value and LF. Otherwise it is a printf-style
        // format that receives the key and then the value.
        const char* format;
        const char* after;
    };
    // With the plain form, a replaced line keeps its raw text before the = and loses everything
    // after it, so `  k = old` becomes `  k =new` without the blank behind the =. Its CR goes too,
    // while lines that are merely copied keep theirs. The first match is replaced where it stands
    // and later ones are dropped: `k=1, x=2, k=3` ends as `k=new, x=2`. Without a match the entry
    // is appended, after an LF if the last line lacks one.
    const Case cases[] = {
        {"replaced in place", "a=1\nk=old\nb=2\n", "new", nullptr, "a=1\nk=new\nb=2\n"},
        {"key text kept", "  k = old\n", "new", nullptr, "  k =new\n"},
        {"quoted key kept", "\"k\"=old\n", "new", nullptr, "\"k\"=new\n"},
        {"later duplicates dropped", "k=1\nx=2\nk=3\n", "new", nullptr, "k=new\nx=2\n"},
        {"appended after LF", "a=1\n", "new", nullptr, "a=1\nk=new\n"},
        {"LF added before append", "a=1", "new", nullptr, "a=1\nk=new\n"},
        {"empty file", "", "new", nullptr, "k=new\n"},
        {"comments and sections copied", "#k=c\n;k=d\n[s]\n #k=e\n", "new", nullptr,
         "#k=c\n;k=d\n[s]\n #k=e\nk=new\n"},
        {"CRLF line replaced", "k=old\r\nz=1\r\n", "new", nullptr, "k=new\nz=1\r\n"},
        {"key alone on its line", "k\nz=1\n", "new", nullptr, "k=new\nz=1\n"},
        {"line starting with =", "=k=old\n", "new", nullptr, "k=new\n"},
        {"quoted format", "k=\"a\"\n", "b c", "%s=\"%s\"\n", "k=\"b c\"\n"},
        {"%% in format", "", "5", "%s: %s%%\n", "k: 5%\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Write("conf", c.before);
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", c.value, c.format), 1) << c.what;
        EXPECT_EQ(ReadAll(path), c.after) << c.what;
        // The target must be the only name left, so a temporary file used for the rewrite has to
        // be gone after success as well.
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"conf"}) << c.what;
    }
}

TEST(KeyValueWrite, WrittenValueReadsBack)
{
    TempDir dir;
    // Only the path is formed here; the first write creates the file and the second replaces its
    // line.
    const std::string path = dir.File("update.message");
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "extramsg", "first", "%s=\"%s\"\n"), 1);
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "extramsg", "Please upgrade = now", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadAll(path), "extramsg=\"Please upgrade = now\"\n");
    char value[64];
    // The value has 20 characters, so 21 with the NUL. The quotes from the format are stripped on
    // reading, and the = inside the value is kept because only the first one on the line
    // separates.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "extramsg", value, sizeof(value), 0), 21);
    EXPECT_STREQ(value, "Please upgrade = now");
}

TEST(KeyValueWrite, CreatesAMissingFileWithOneLine)
{
    TempDir dir;
    const std::string path = dir.File("new.conf");
    // The umask belongs to the whole process. Fixing it at 022 makes the expected 0644 independent
    // of the environment, and it is put back straight after the call.
    const mode_t mask = umask(022);
    EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
    umask(mask);
    EXPECT_EQ(ReadAll(path), "k=v\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Old lines are kept only from a file that root alone can have written;
// whatever else stands at the name gives way to a new file of root's with
// the one entry, and nothing is read or written through it.
TEST(KeyValueWrite, KeepsOnlyATrustedFilesLinesAndAlwaysLeavesARootFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another user need root";
    }
    struct Case {
        const char* what;
        // Puts the row's object at the path before the write. An ASSERT failing inside it leaves
        // only this function, not the test around it.
        void (*plant)(const TempDir& dir, const std::string& path);
        const char* expected;
        // Permission bits expected afterwards: an accepted old file keeps its own 0640, while a
        // newly made one gets 0644.
        mode_t mode;
    };
    const Case cases[] = {
        {"root's alone, 0640",
         [](const TempDir&, const std::string& path) {
             std::ofstream(path) << "k=old\nother=1\n";
             // The umask is 0 while this runs, so the stream creates the file as 0666. Without
             // this chmod its lines would be discarded as in the row for a file writable by
             // others.
             ASSERT_EQ(chmod(path.c_str(), 0640), 0);
         },
         "k=new\nother=1\n", 0640},
        {"another user's",
         [](const TempDir&, const std::string& path) {
             std::ofstream(path) << "k=old\ncan_continue=yes\n";
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
             // Must follow the chown, since Linux clears setuid and setgid bits when an executable
             // file changes owner. The new file must not inherit them.
             ASSERT_EQ(chmod(path.c_str(), 06755), 0);
         },
         "k=new\n", 0644},
        {"root's, writable by others",
         [](const TempDir&, const std::string& path) {
             std::ofstream(path) << "k=old\nplanted=1\n";
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         },
         "k=new\n", 0644},
        {"a second name of root's secret",
         [](const TempDir& dir, const std::string& path) { ASSERT_EQ(link(dir.File("secret").c_str(), path.c_str()), 0); },
         "k=new\n", 0644},
        {"a link to root's secret",
         [](const TempDir& dir, const std::string& path) { ASSERT_EQ(symlink(dir.File("secret").c_str(), path.c_str()), 0); },
         "k=new\n", 0644},
        {"a dangling link",
         [](const TempDir& dir, const std::string& path) { ASSERT_EQ(symlink(dir.File("nowhere").c_str(), path.c_str()), 0); },
         "k=new\n", 0644},
        {"a FIFO", [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
         "k=new\n", 0644},
        {"nothing", [](const TempDir&, const std::string&) {}, "k=new\n", 0644},
    };
    alarm(10);  // a call that blocks on the FIFO fails the test instead of hanging it
    const mode_t mask = umask(0);  // the modes are the writer's, not the umask's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory per row keeps one row's planted object out of the next row's listing.
        TempDir dir;
        const std::string secret = dir.Write("secret", "password=root-only\n");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        const std::string path = dir.File("conf");
        c.plant(dir, path);
        ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr), 1);
        struct stat st {};
        // Looks at the name itself. A plain stat would follow a link left in place and report its
        // target as a regular file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        // One link shows that a hard link to the secret was replaced by a separate file, not
        // rewritten under both names.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(ReadAll(path), c.expected);
        EXPECT_EQ(ReadAll(secret), "password=root-only\n");
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(dir.File("nowhere")));
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{"conf", "secret"}));
    }
    umask(mask);
    alarm(0);
}

TEST(KeyValueWrite, RefusalsLeaveTheTargetAndNoTemporary)
{
    TempDir dir;
    const std::string path = dir.Write("conf", "k=old\n");
    struct Case {
        const char* what;
        const char* path;
        const char* key;
        const char* value;
        const char* format;
        int code;
    };
    // The format is expanded with two strings, the key and the value, so one that takes a number
    // or a single string is a bad argument. A directory as the target and a missing parent are
    // failures to open instead.
    const Case cases[] = {
        {"null path", nullptr, "k", "v", nullptr, QLIBC_ERR_BAD_ARGUMENT},
        {"null key", path.c_str(), nullptr, "v", nullptr, QLIBC_ERR_BAD_ARGUMENT},
        {"null value", path.c_str(), "k", nullptr, nullptr, QLIBC_ERR_BAD_ARGUMENT},
        {"format with a number", path.c_str(), "k", "v", "%s=%d\n", QLIBC_ERR_BAD_ARGUMENT},
        {"format with one string", path.c_str(), "k", "v", "%s\n", QLIBC_ERR_BAD_ARGUMENT},
        {"target is a directory", dir.path.c_str(), "k", "v", nullptr, QLIBC_ERR_OPEN},
        {"missing parent", "/nonexistent-quor-dir/conf", "k", "v", nullptr, QLIBC_ERR_OPEN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCFileSetKeyValue(c.path, c.key, c.value, c.format), -1) << c.what;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.what;
        EXPECT_STREQ(QLIBCErrGetFile(), "file_set_key_value") << c.what;
    }
    // One check after the loop covers all rows, since none of them may change the file.
    EXPECT_EQ(ReadAll(path), "k=old\n");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"conf"});
}

// Root ignores permission bits, so the write of the temporary file is made
// to fail with a file-size limit, in a child so the limit stays there.
TEST(KeyValueWrite, FailedWriteLeavesTheTargetAndNoTemporary)
{
    TempDir dir;
    // 6 + 4000 + 1 = 4007 bytes, and the rewritten copy has the same length, so it cannot fit
    // under the 1024-byte limit set below.
    const std::string original = "k=old\n" + std::string(4000, '#') + "\n";
    const std::string path = dir.Write("conf", original);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of this signal ends the process. Ignored, it lets the write fail with
        // an error code, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int result = QLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr);
        // Leaves without running destructors, which would remove the directory the parent still
        // checks. The verdict travels in the exit status because a failed expectation in the child
        // would not reach the parent's results.
        _exit(result == -1 && QLIBCErrGet() == QLIBC_ERR_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"conf"});
}

// A link to a file whose reading fails halfway (/proc/self/mem reads EIO at
// address 0) is not read through: the name gets a file of its own.
TEST(KeyValueWrite, LinkToAnUnreadableFileIsNotReadThrough)
{
    TempDir dir;
    const std::string path = dir.File("conf");
    ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
    EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"conf"});
    // Examines the name without following it, so this fails if the link is still there.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadAll(path), "k=v\n");
}

TEST(KeyValueCheck, ComparesIgnoringCase)
{
    TempDir dir;
    // The 600-character value has to count as present but different, giving 0 and not the fallback
    // reserved for a missing value.
    const std::string path =
        dir.Write("conf", "big=YES\nother=no\nempty=\nlong=" + std::string(600, 'x') + "\n");
    struct Case {
        const char* key;
        const char* expected;
        // 1 for a match, 0 for a different value, and the caller's fallback when the key is absent
        // or has no value. The fallback 7 cannot be mistaken for either answer.
        int result;
    };
    const Case cases[] = {
        {"big", "yes", 1}, {"other", "yes", 0}, {"missing", "yes", 7}, {"empty", "yes", 7},
        {"long", "yes", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), c.key, c.expected, 7), c.result) << c.key;
    }
    // A file that cannot be read and a null expected value both give 0, not the fallback.
    EXPECT_EQ(QLIBCFileCheckKeyValue(dir.File("missing").c_str(), "big", "yes", 7), 0);
    EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "big", nullptr, 7), 0);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}

TEST(KeyValueSections, NamesInFileOrderAppendedToTheList)
{
    TempDir dir;
    // A header needs its [ in column 1 and a ] as the last character apart from trailing blanks,
    // so the indented line, the lone [ and `x[notheader]` are passed over. The last ] closes the
    // name, which makes `[a]b]` the section `a]b`. Blanks inside the brackets belong to the name,
    // and `[]` gives an empty one.
    const std::string path = dir.Write("strings",
                                       "[general]\n"
                                       "key=v\n"
                                       "[ spaced name ]\n"
                                       "[trail]   \t\n"
                                       " [indented]\n"
                                       "[\n"
                                       "x[notheader]\n"
                                       "[a]b]\n"
                                       "[]\n"
                                       "[last]");
    ListOwner names;
    QLIBCListInsert(&names.list, "kept");
    // The result is the length of the whole list, not the number added: six headers plus the entry
    // already there make 7.
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &names.list), 7);
    EXPECT_EQ(names.Items(),
              (std::vector<std::string>{"kept", "general", " spaced name ", "trail", "a]b", "", "last"}));
}

TEST(KeyValueSections, HeaderLineLimitAndErrors)
{
    TempDir dir;
    // 1023 bytes with the LF fit; 1024 end the scan.
    const std::string fits = "[" + std::string(1020, 'n') + "]\n";
    const std::string tooLong = "[" + std::string(1021, 'n') + "]\n";
    ListOwner names;
    EXPECT_EQ(QLIBCFileEnumSection(dir.Write("fits", fits).c_str(), &names.list), 1);
    EXPECT_EQ(QLIBCFileEnumSection(dir.Write("long", "[a]\n" + tooLong + "[b]\n").c_str(), &names.list), -1);
    // Sections found before the overlong line stay in the list, and `b` behind it is not reached.
    EXPECT_EQ(names.Items().back(), "a");
    EXPECT_EQ(QLIBCFileEnumSection(dir.File("missing").c_str(), &names.list), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OPEN);
    EXPECT_EQ(QLIBCFileEnumSection(nullptr, &names.list), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}

TEST(KeyValueDir, ListsRegularFilesFollowingLinks)
{
    TempDir dir;
    dir.Write("file", "x");
    dir.Write("other", "");
    fs::create_directory(dir.File("subdir"));
    ASSERT_EQ(symlink("file", dir.File("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("subdir", dir.File("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
    ListOwner names;
    // Links count by what they lead to: `file`, `other` and `link-to-file` qualify, while the
    // directory, the link to it and the dangling link do not.
    EXPECT_EQ(QLIBCFileEnumDir(dir.path.c_str(), nullptr, &names.list, QLIBC_ENUM_REGULAR), 3);
    auto items = names.Items();
    // Directory entries come in no guaranteed order, so the names are sorted before the
    // comparison.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{"file", "link-to-file", "other"}));

    EXPECT_EQ(QLIBCFileEnumDir(dir.File("missing").c_str(), nullptr, &names.list, QLIBC_ENUM_REGULAR), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OPEN);
    EXPECT_EQ(QLIBCFileEnumDir(dir.path.c_str(), "*.conf", &names.list, QLIBC_ENUM_REGULAR), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QLIBCFileEnumDir(dir.path.c_str(), nullptr, &names.list, -1), -1);
    // The three refused calls added nothing to the list.
    EXPECT_EQ(names.list->count, 3);
}

TEST(KeyValueFiles, IsRegularAndTouch)
{
    TempDir dir;
    const std::string file = dir.Write("file", "content");
    ASSERT_EQ(symlink("file", dir.File("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
    EXPECT_EQ(QLIBCFileIsRegular(file.c_str()), 1);
    EXPECT_EQ(QLIBCFileIsRegular(dir.File("link").c_str()), 1);
    EXPECT_EQ(QLIBCFileIsRegular(dir.path.c_str()), 0);
    EXPECT_EQ(QLIBCFileIsRegular(dir.File("dangling").c_str()), 0);
    EXPECT_EQ(QLIBCFileIsRegular(nullptr), 0);

    struct stat before {};
    stat(file.c_str(), &before);
    EXPECT_EQ(QLIBCFileTouch(file.c_str()), 0);
    struct stat after {};
    stat(file.c_str(), &after);
    EXPECT_EQ(ReadAll(file), "content");
    // Touching an existing file must leave its modification time as it was, in nanoseconds and in
    // seconds; the call only makes sure that the file exists.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    EXPECT_EQ(QLIBCFileTouch(dir.File("marker").c_str()), 0);
    EXPECT_EQ(ReadAll(dir.File("marker")), "");
    EXPECT_EQ(QLIBCFileTouch(dir.path.c_str()), -1);
    // A dangling link is refused, and the next check shows that its target was not created through
    // it.
    EXPECT_EQ(QLIBCFileTouch(dir.File("dangling").c_str()), -1);
    EXPECT_FALSE(fs::exists(dir.File("nowhere")));
    EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}
