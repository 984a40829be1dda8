// StrList: an ordered list of private string copies kept in one heap block
// (header, item pointers growing up, strings packed down from the end), so a
// whole list costs one allocation until it grows and one free() to release.
// Functions that may grow the list take the address of the caller's pointer.
#pragma once

struct StrList {
    int size;    // bytes of the whole block, header included
    int count;   // number of items; callers iterate 0 .. count - 1
    int free;    // unused bytes between the item array and `top`
    char* top;   // lowest string byte in use; the block's end when empty
    char* items[];  // `count` pointers into the string area
};

// Smallest block QLIBCListAlloc hands out.
inline constexpr int QLIBC_LIST_MIN_SIZE = 512;

// A new empty list of `size` bytes (at least 512), or null (0x0200).
StrList* QLIBCListAlloc(int size);

// Releases the list; null is ignored.
void QLIBCListFree(StrList* list);

// Forgets every item and string, keeping the block; null is ignored.
void QLIBCListClear(StrList* list);

// Appends a copy of `string`; returns its index or -1 (0x0D00, or 0x0200 when
// growing failed, the list then unchanged). `*list` is replaced on growth.
int QLIBCListInsert(StrList** list, const char* string);

// Item `index`, or null (0x0D00) for a null list or an index out of range.
// Valid until the next growth, QLIBCListClear or QLIBCListFree.
const char* QLIBCListGet(const StrList* list, int index);

// Index of the first item equal to `string` (case-sensitive); -1 when none
// (nothing recorded) or for a null argument (0x0D00).
int QLIBCListFind(const StrList* list, const char* string);

// Removes item `index` (later items move down) and returns its string, still
// readable until the next growth; null (0x0D00) for a bad list or index.
const char* QLIBCListRemove(StrList* list, int index);

// Joins the items with `separator` into `buffer` (zero-filled first) and
// returns the joined length; -1 with 0x0D00 (bad argument, logged) or 0xBF00
// (the text and its NUL do not fit; the buffer keeps the items joined so far).
int QLIBCListDump2Str(const StrList* list, const char* separator, char* buffer, int size);

// A block of twice the size holding the same items (removed strings dropped);
// the old block is freed. Null (0x0200) leaves the old block intact.
StrList* QLIBCListExpand(StrList* list);
