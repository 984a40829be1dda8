// StrList: an ordered list of private string copies in one heap block.
#include "quor/list.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quor/error.h"
#include "quor/log.h"

namespace {
// Keeps strings in a single malloc'ed block: item pointers grow up from behind the header while
// string bytes are packed down from the end, and a free count tracks the gap between them. An
// insertion that does not fit doubles the block until it does, which moves the whole list and
// invalidates pointers read from it earlier. Removal shifts pointers only, and clearing just
// resets the bookkeeping. Bad arguments and failed allocations are recorded under a unit name and
// reported as null or -1.
constexpr int kHeader = static_cast<int>(sizeof(StrList));
constexpr int kPointer = static_cast<int>(sizeof(char*));

char* BlockEnd(StrList* list)
{
    return reinterpret_cast<char*>(list) + list->size;
}

void Reset(StrList* list)
{
    list->count = 0;
    // `size` must already be set, because both the free count and `top` are derived from it.
    list->free = list->size - kHeader;
    list->top = BlockEnd(list);
}

bool InBlock(const StrList* list, const char* p)
{
    const auto start = reinterpret_cast<uintptr_t>(list);
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= start && at < start + static_cast<uintptr_t>(list->size);
}

// Packs `string` below `top` and makes it the next item; the caller has
// checked that `need` bytes are free.
int Append(StrList* list, const char* string, size_t length, int need)
{
    // `top` moves down by the string and its terminator first, so the copy ends exactly where the
    // previous string begins. Storing "abc" takes 4 bytes here and one pointer slot at the other
    // end of the gap.
    list->top -= length + 1;
    memcpy(list->top, string, length + 1);
    list->items[list->count] = list->top;
    list->free -= need;
    return list->count++;
}
}  // namespace

StrList* QLIBCListAlloc(int size)
{
    static constexpr char kUnit[] = "list_alloc";
    // Small requests are raised to the minimum, so the header always fits and the free count
    // cannot start out negative.
    if (size < QLIBC_LIST_MIN_SIZE) {
        size = QLIBC_LIST_MIN_SIZE;
    }
    auto* list = static_cast<StrList*>(malloc(size));
    if (list == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
        return nullptr;
    }
    list->size = size;
    Reset(list);
    return list;
}

void QLIBCListFree(StrList* list)
{
    free(list);
}

void QLIBCListClear(StrList* list)
{
    if (list != nullptr) {
        Reset(list);
    }
}

// Moves the live items into a block of twice the size and frees the old one, so on success the
// caller must drop the old pointer. On failure the old list is untouched and still owned by the
// caller.
StrList* QLIBCListExpand(StrList* list)
{
    static constexpr char kUnit[] = "list_expand";
    if (list == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return nullptr;
    }
    // A block past INT_MAX bytes cannot be described by the header.
    auto* grown = list->size > INT_MAX / 2 ? nullptr : static_cast<StrList*>(malloc(2 * list->size));
    if (grown == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
        return nullptr;
    }
    grown->size = 2 * list->size;
    Reset(grown);
    // Only live items are copied, so the strings of removed items are dropped.
    for (int i = 0; i < list->count; ++i) {
        const size_t length = strlen(list->items[i]);
        // No space check is needed: the live items fitted in the old block, and this one is twice
        // as large.
        Append(grown, list->items[i], length, static_cast<int>(length) + 1 + kPointer);
    }
    free(list);
    return grown;
}

// Takes the address of the list pointer because growth replaces the block. Returns the index of
// the new item, or -1 with `*list` still valid.
int QLIBCListInsert(StrList** list, const char* string)
{
    static constexpr char kUnit[] = "list_insert";
    if (list == nullptr || *list == nullptr || string == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    const size_t length = strlen(string);
    // Bounding the length first keeps the int sum in `need` from overflowing.
    if (length > static_cast<size_t>(INT_MAX / 2)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
        return -1;
    }
    // Text, terminator and one item pointer: with 8-byte pointers "abc" needs 3 + 1 + 8 = 12
    // bytes.
    const int need = static_cast<int>(length) + 1 + kPointer;
    // A string taken from this very list (an item read back) lives in the
    // block that growth frees: copy it out before growing.
    std::unique_ptr<char, decltype(&free)> copy(nullptr, free);
    if ((*list)->free < need && InBlock(*list, string)) {
        copy.reset(strdup(string));
        if (!copy) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
            return -1;
        }
        string = copy.get();
    }
    // One doubling may not be enough for a long string, hence a loop.
    while ((*list)->free < need) {
        StrList* grown = QLIBCListExpand(*list);
        if (grown == nullptr) {
            // Recorded again so the caller sees the insertion as the failing unit.
            QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
            return -1;
        }
        *list = grown;
    }
    return Append(*list, string, length, need);
}

const char* QLIBCListGet(const StrList* list, int index)
{
    static constexpr char kUnit[] = "list_get";
    if (list == nullptr || index < 0 || index >= list->count) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return nullptr;
    }
    return list->items[index];
}

int QLIBCListFind(const StrList* list, const char* string)
{
    static constexpr char kUnit[] = "list_find";
    if (list == nullptr || string == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    // The first of several equal items wins. A miss returns -1 without recording an error, unlike
    // a bad argument.
    for (int i = 0; i < list->count; ++i) {
        if (strcmp(list->items[i], string) == 0) {
            return i;
        }
    }
    return -1;
}

// The returned pointer still points into the block, so it must not be freed and must be used
// before the list grows, is cleared or is freed.
const char* QLIBCListRemove(StrList* list, int index)
{
    static constexpr char kUnit[] = "list_remove";
    if (list == nullptr || index < 0 || index >= list->count) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return nullptr;
    }
    char* removed = list->items[index];
    --list->count;
    // The count is already lowered, so it gives the number of pointers behind the gap: removing
    // index 1 of 4 moves 3 - 1 = 2 pointers, and removing the last item moves none.
    memmove(&list->items[index], &list->items[index + 1], (list->count - index) * sizeof(char*));
    // Only the pointer is given back; the string stays until the next growth.
    list->free += kPointer;
    return removed;
}

int QLIBCListDump2Str(const StrList* list, const char* separator, char* buffer, int size)
{
    static constexpr char kLogUnit[] = "list_dump2str";
    if (list == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        QLOG("Parameter error");
        return -1;
    }
    // Zeroing the whole buffer supplies the terminator, since the copies below leave it out.
    memset(buffer, 0, size);
    const size_t separatorLength = strlen(separator);
    size_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        const size_t length = strlen(list->items[i]);
        const size_t added = length + (i > 0 ? separatorLength : 0);
        // `>=` keeps one byte for the terminator: "ab" and "cd" joined by ", " come to 6
        // characters and need a size of 7. On failure the buffer keeps the items that did fit.
        if (total + added >= static_cast<size_t>(size)) {
            QLIBC_ERR_RECORD(QLIBC_ERR_TOO_LONG, kLogUnit);
            return -1;
        }
        if (i > 0) {
            memcpy(buffer + total, separator, separatorLength);
        }
        // The item goes after its separator: with total 2, added 4 and length 2 it starts at
        // offset 4.
        memcpy(buffer + total + added - length, list->items[i], length);
        total += added;
    }
    return static_cast<int>(total);
}
