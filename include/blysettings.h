#pragma once
/* One node of the settings tree that the host hands to SendBlySettings. The
 * host builds and owns the tree; the library only reads it. Plain C layout,
 * shared with the host: 24 bytes in a 32-bit process. */
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

typedef struct BlySettings {
    /* The characters of a BlyStr (a BlyStr is this one pointer, its header in
     * front of it). A name that starts with "." makes the node an attribute of
     * its parent; an attribute node's own children are ignored. */
    const char* name;
    /* 1 or 4: the value is number; 2: the value is text; any other: no value. */
    int32_t kind;
    /* NUL-terminated UTF-16; a value below 0x10000 is the id of a string
     * resource of the process's executable. */
    const wchar_t* text;
    int32_t number;
    /* childCount pointers to the node's children, in order; 0 or less: none. */
    struct BlySettings** children;
    int32_t childCount;
} BlySettings;
