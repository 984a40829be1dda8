/*
 * Checks the string list down to its memory layout. A list is one block: a header and item
 * pointers at the front, string copies packed downwards from the end, and `free` counting the
 * bytes between. When an insertion does not fit, a block of at least twice the size replaces the
 * old one, so the caller passes the address of its pointer and old block addresses lapse. The
 * layout tests recompute `free` from string and pointer sizes, and the argument tests read the
 * shared error record, cleared before each call.
 */
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor/error.h"
#include "quor/list.h"

namespace {
// The expected sizes are built from these two, so they hold for whatever pointer width the build
// uses.
constexpr int kHeader = static_cast<int>(sizeof(StrList));
constexpr int kPointer = static_cast<int>(sizeof(char*));

// Owns the caller's list pointer the way production code does: by address.
struct List {
    StrList* list;
    explicit List(int size = 0) : list(QLIBCListAlloc(size)) {}
    ~List() { QLIBCListFree(list); }
    // Two owners would free the same block, so copying is ruled out.
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // Hands over the member's address so that growth can point it at the new block.
    int Insert(const char* s) { return QLIBCListInsert(&list, s); }
    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < list->count; ++i) {
            items.emplace_back(QLIBCListGet(list, i));
        }
        return items;
    }
    // One past the block's last byte. It has to be computed anew after growth, since both the
    // address and the size change.
    const char* End() const { return reinterpret_cast<const char*>(list) + list->size; }
};
}  // namespace

TEST(ListAlloc, SizeIsRaisedToTheSmallestBlock)
{
    // Sizes below 512, negative ones included, are raised and not refused; 1024 is taken as asked.
    for (auto [asked, got] : {std::pair{0, 512}, {100, 512}, {-5, 512}, {512, 512}, {1024, 1024}}) {
        List l(asked);
        ASSERT_NE(l.list, nullptr);
        EXPECT_EQ(l.list->size, got) << asked;
        EXPECT_EQ(l.list->count, 0);
        EXPECT_EQ(l.list->free, got - kHeader);
        // With no strings stored, the lower edge of the string area is the end of the block.
        EXPECT_EQ(l.list->top, l.End());
    }
}

TEST(ListInsert, PacksStringsDownFromTheEndOfTheBlock)
{
    List l;
    // With their NULs the three strings take 3, 1 and 4 bytes, so the copies start 3, 4 and 8
    // bytes below the end.
    EXPECT_EQ(l.Insert("ab"), 0);
    EXPECT_EQ(l.Insert(""), 1);
    EXPECT_EQ(l.Insert("xyz"), 2);
    // The first copy's NUL is the block's last byte; each copy sits below the previous one.
    EXPECT_EQ(l.list->items[0], l.End() - 3);
    EXPECT_EQ(l.list->items[1], l.End() - 4);
    EXPECT_EQ(l.list->items[2], l.End() - 8);
    // `top` is the start of the newest copy, which is where the next one will end.
    EXPECT_EQ(l.list->top, l.list->items[2]);
    // An empty string costs one byte plus one pointer.
    EXPECT_EQ(l.list->free, 512 - kHeader - (3 + kPointer) - (1 + kPointer) - (4 + kPointer));
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"ab", "", "xyz"}));
}

TEST(ListInsert, DoublesWhenFullKeepingOrderAndMovingTheBlock)
{
    List l;
    std::vector<std::string> expected;
    std::vector<int> sizes{l.list->size};
    std::vector<const StrList*> blocks{l.list};
    // The texts with their NULs take 70 + 720 + 900 = 1690 bytes, and 200 pointers of 8 bytes add
    // 1600. Together that is 3290, too much for 2048 but within 4096, hence three doublings.
    for (int i = 0; i < 200; ++i) {
        expected.push_back("item-" + std::to_string(i));
        ASSERT_EQ(l.Insert(expected.back().c_str()), i);
        if (l.list->size != sizes.back()) {
            sizes.push_back(l.list->size);
            blocks.push_back(l.list);
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 2048, 4096}));
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_EQ(l.Items(), expected);
    // After growth the first item again ends at the block's last byte.
    EXPECT_EQ(l.list->items[0] + strlen(l.list->items[0]), l.End() - 1);
}

TEST(ListInsert, OneLongStringGrowsTheBlockSeveralTimes)
{
    List l;
    l.Insert("first");
    const std::string big(3000, 'x');
    // 3001 bytes of text do not fit after one doubling or two, so a single call has to go from 512
    // to 4096.
    EXPECT_EQ(l.Insert(big.c_str()), 1);
    EXPECT_EQ(l.list->size, 4096);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"first", big}));
    EXPECT_EQ(l.list->free, 4096 - kHeader - (6 + kPointer) - (3001 + kPointer));
}

TEST(ListInsert, GrowthFailureRecordsTheInsertionAndLeavesTheListAlone)
{
    List l;
    l.Insert("kept");
    // A block that cannot double any more stands in for an allocation failure.
    const StrList saved = *l.list;
    // This is 2^30, and twice that no longer fits an int. With `free` at 0 the insertion must try
    // to grow, and it has to give up before touching the block, whose real size is still 512.
    l.list->size = INT_MAX / 2 + 1;
    l.list->free = 0;
    StrList* before = l.list;
    EXPECT_EQ(l.Insert("more"), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(QLIBCErrGetFile(), "list_insert");
    EXPECT_EQ(l.list, before);
    EXPECT_EQ(l.list->count, 1);
    // Restores the header so that the list describes its real block again.
    l.list->size = saved.size;
    l.list->free = saved.free;
    EXPECT_STREQ(QLIBCListGet(l.list, 0), "kept");
}

TEST(ListInsert, AnItemOfTheSameListSurvivesTheGrowthItCauses)
{
    List l;
    const std::string big(400, 'q');
    // With 8-byte pointers an item costs 401 + 8 = 409 bytes, so one fits in 512 and a second does
    // not.
    l.Insert(big.c_str());
    ASSERT_EQ(l.list->size, 512);
    // The item's own bytes are in the block that this append replaces.
    EXPECT_EQ(l.Insert(QLIBCListGet(l.list, 0)), 1);
    EXPECT_EQ(l.list->size, 1024);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{big, big}));
    // Three items need 1227 bytes and force the step to 2048. A fourth brings them to 1636, which
    // still fits, so the last insertion below does not grow the block.
    EXPECT_EQ(l.Insert(QLIBCListGet(l.list, 1)), 2);
    EXPECT_EQ(l.list->size, 2048);
    // Without growth the copy comes straight from the block.
    EXPECT_EQ(l.Insert(QLIBCListGet(l.list, 0)), 3);
    EXPECT_EQ(l.list->size, 2048);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{big, big, big, big}));
}

TEST(ListRemove, ClosesTheGapAndTheStringStaysUntilGrowth)
{
    List l;
    l.Insert("zero");
    l.Insert("one");
    l.Insert("two");
    const int freeBefore = l.list->free;
    // The returned string still lies in the list's block, so it lasts only as long as that block
    // does.
    const char* removed = QLIBCListRemove(l.list, 0);
    EXPECT_STREQ(removed, "zero");
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(l.list->free, freeBefore + kPointer);  // only the pointer comes back
    l.Insert("three");
    EXPECT_STREQ(removed, "zero");  // same block: still readable
    // Growth compacts: the removed string is not carried over.
    const std::string big(600, 'b');
    // 601 bytes exceed the whole block, so this insertion replaces it. `removed` points into the
    // old block and must not be read from here on.
    l.Insert(big.c_str());
    // The terms are `one`, `two`, `three` and the long string, each with its NUL and pointer. The
    // 5 bytes of `zero` are missing from the sum because growth copies live items only.
    EXPECT_EQ(l.list->free, l.list->size - kHeader - (4 + kPointer) - (4 + kPointer) -
                                (6 + kPointer) - (601 + kPointer));
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"one", "two", "three", big}));
}

TEST(ListClear, GivesAllSpaceBackAndKeepsTheBlock)
{
    List l;
    // Each item costs 15 bytes plus a pointer, so a hundred outgrow the first block. Clearing must
    // then keep the larger size instead of going back to 512.
    for (int i = 0; i < 100; ++i) {
        l.Insert("grow the block");
    }
    const int size = l.list->size;
    QLIBCListClear(l.list);
    EXPECT_EQ(l.list->size, size);
    EXPECT_EQ(l.list->count, 0);
    EXPECT_EQ(l.list->free, size - kHeader);
    EXPECT_EQ(l.list->top, l.End());
    // Both calls accept null and do nothing.
    QLIBCListClear(nullptr);
    QLIBCListFree(nullptr);
}

TEST(ListFind, FirstExactMatch)
{
    List l;
    // The duplicate at index 3 shows that the search stops at the first hit, and `b` at index 2
    // shows that case counts.
    for (const char* s : {"a", "B", "b", "B"}) {
        l.Insert(s);
    }
    EXPECT_EQ(QLIBCListFind(l.list, "B"), 1);
    EXPECT_EQ(QLIBCListFind(l.list, "b"), 2);
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCListFind(l.list, "c"), -1);
    EXPECT_EQ(QLIBCErrGet(), 0);  // not found is not an error
}

TEST(ListArguments, BadArgumentsRecord0x0D00)
{
    List l;
    l.Insert("only");
    using Call = bool (*)(StrList** list);
    struct Case {
        const char* what;
        const char* unit;
        // Returns true when the call reported failure, which is a negative number or a null
        // pointer depending on the function.
        Call call;
    };
    // The list holds one item, so index 1 equals the count and is the lowest index out of range.
    const Case cases[] = {
        {"insert null address", "list_insert", [](StrList**) { return QLIBCListInsert(nullptr, "x") < 0; }},
        {"insert null list", "list_insert",
         [](StrList**) {
             // A valid address holding a null list, which is a different mistake from the null
             // address in the row above.
             StrList* none = nullptr;
             return QLIBCListInsert(&none, "x") < 0;
         }},
        {"insert null string", "list_insert", [](StrList** l) { return QLIBCListInsert(l, nullptr) < 0; }},
        {"get index == count", "list_get", [](StrList** l) { return !QLIBCListGet(*l, 1); }},
        {"get negative index", "list_get", [](StrList** l) { return !QLIBCListGet(*l, -1); }},
        {"get null list", "list_get", [](StrList**) { return !QLIBCListGet(nullptr, 0); }},
        {"find null list", "list_find", [](StrList**) { return QLIBCListFind(nullptr, "x") < 0; }},
        {"find null string", "list_find", [](StrList** l) { return QLIBCListFind(*l, nullptr) < 0; }},
        {"remove out of range", "list_remove", [](StrList** l) { return !QLIBCListRemove(*l, 1); }},
        {"remove negative index", "list_remove", [](StrList** l) { return !QLIBCListRemove(*l, -1); }},
        {"remove null list", "list_remove", [](StrList**) { return !QLIBCListRemove(nullptr, 0); }},
    };
    for (const Case& c : cases) {
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_TRUE(c.call(&l.list)) << c.what;
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT) << c.what;
        EXPECT_STREQ(QLIBCErrGetFile(), c.unit) << c.what;
    }
    EXPECT_EQ(l.Items(), std::vector<std::string>{"only"});
    QLIBCListRemove(l.list, 0);
    QLIBCErrSet(0, nullptr, 0);
    // Index 0 is out of range once the list is empty, and the count has to stay 0 instead of
    // dropping below it.
    EXPECT_EQ(QLIBCListRemove(l.list, 0), nullptr);  // now empty
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(l.list->count, 0);
}

TEST(ListDump2Str, JoinsAtItsLimits)
{
    List l;
    for (const char* s : {"a", "bb", "ccc"}) {
        l.Insert(s);
    }
    struct Case {
        int size;
        int result;
        int code;
        const char* text;
    };
    // "a, bb, ccc" is 10 bytes: it needs 11 with its NUL.
    const Case cases[] = {
        {32, 10, 0, "a, bb, ccc"},
        {11, 10, 0, "a, bb, ccc"},
        {10, -1, QLIBC_ERR_TOO_LONG, "a, bb"},
        {5, -1, QLIBC_ERR_TOO_LONG, "a"},
        {1, -1, QLIBC_ERR_TOO_LONG, ""},
    };
    // Only whole items are written, and no separator is left at the end. With 10 bytes, adding `,
    // ccc` would need 11, so the text stops at `a, bb`; with 5 bytes even that needs 6, so `a`
    // remains.
    for (const Case& c : cases) {
        std::vector<char> buffer(c.size, 'Z');
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCListDump2Str(l.list, ", ", buffer.data(), c.size), c.result) << c.size;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.size;
        EXPECT_STREQ(buffer.data(), c.text) << c.size;
        // Everything after the text is NUL: the buffer was cleared first.
        for (size_t i = strlen(c.text); i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], '\0') << c.size;
        }
    }
}

TEST(ListDump2Str, EmptyListAndEmptySeparatorAndBadArguments)
{
    List l;
    char buffer[8];
    memset(buffer, 'Z', sizeof(buffer));
    // An empty list is a success of length 0, and the buffer is still cleared completely.
    EXPECT_EQ(QLIBCListDump2Str(l.list, ",", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(8, '\0'));
    l.Insert("ab");
    l.Insert("cd");
    EXPECT_EQ(QLIBCListDump2Str(l.list, "", buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "abcd");
    // A size of 0 leaves no room even for the NUL, so it is refused as an argument and not
    // reported as too long.
    EXPECT_EQ(QLIBCListDump2Str(l.list, ",", buffer, 0), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QLIBCListDump2Str(l.list, nullptr, buffer, 8), -1);
    EXPECT_EQ(QLIBCListDump2Str(nullptr, ",", buffer, 8), -1);
    EXPECT_STREQ(QLIBCErrGetFile(), "list_dump2str");
}
