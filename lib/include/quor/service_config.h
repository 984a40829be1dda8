// Service configuration store: every system service is described by a JSON
// file in up to three layers (base, override, run time). This module reads and
// validates them, merges them (a later layer replaces whole top-level
// members), answers questions about a service, writes list-valued items back
// atomically, and creates directories with their parents (QUORFSMkdirP).
// Objects handed out belong to the caller: release them with json_object_put.
#pragma once

#include <sys/types.h>

#include <json-c/json.h>

#include "quor/list.h"

// Layer types: the index into the layer path table.
inline constexpr int SERVICE_CFG_TYPE_BASE = 0;
inline constexpr int SERVICE_CFG_TYPE_OVERRIDE = 1;
inline constexpr int SERVICE_CFG_TYPE_RUNTIME = 2;

inline constexpr char SERVICE_CFG_BASE_DIR[] = "/usr/quor/etc/quorservice.d";
inline constexpr char SERVICE_CFG_ERROR_DIR[] = "/usr/quor/etc/quorservice.d/error";
inline constexpr char SERVICE_CFG_BASE_PATTERN[] = "/usr/quor/etc/quorservice.d/%s.cfg";
inline constexpr char SERVICE_CFG_OVERRIDE_PATTERN[] = "/usr/quor/etc/quorservice.override/%s.cfg";
inline constexpr char SERVICE_CFG_RUNTIME_PATTERN[] = "/run/quorservice/service/%s.cfg";

// Item ids of the list-valued items, each a distinct bit.
inline constexpr int SERVICE_CFG_ITEM_VOLUME = 1;
inline constexpr int SERVICE_CFG_ITEM_SHARE = 2;
inline constexpr int SERVICE_CFG_ITEM_UPSTART = 4;
inline constexpr int SERVICE_CFG_ITEM_SYSV = 8;
inline constexpr int SERVICE_CFG_ITEM_REQUIRED_SERVICE = 16;
inline constexpr int SERVICE_CFG_ITEM_CONFLICT_SERVICE = 32;
inline constexpr int SERVICE_CFG_ITEM_FIREWALL_SECTION = 64;
inline constexpr int SERVICE_CFG_ITEM_CUSTOM = 128;
inline constexpr int SERVICE_CFG_ITEM_REQUEST_SERVICE = 256;

// Run states of ServiceCfgServiceRunkeyGet.
inline constexpr int SERVICE_RUNKEY_ENABLED = 1;
inline constexpr int SERVICE_RUNKEY_DISABLED = 2;
inline constexpr int SERVICE_RUNKEY_PAUSED = 3;

// One rule of the base-file schema; the table ends with a null key.
struct ServiceCfgSchemaRule {
    const char* key;
    const char* parent;  // null: top level
    json_type type;
    int optional;
};
extern const ServiceCfgSchemaRule kServiceCfgSchema[];

// One list-valued item; the table ends with a null key.
struct ServiceCfgItem {
    int id;
    const char* key;
    const char* parent;  // null: top level
    int type;            // the layer ServiceCfgConfigInfoSet writes
};
extern const ServiceCfgItem kServiceCfgItems[];

// The layer's path for the service into `buffer` (truncated); 0, or -1 (0x0D00).
int ServiceCfgConfigPathGet(int type, const char* service, char* buffer, int size);

// One layer's root object, or null. A missing override or run-time file reads
// as an empty object; one that is not JSON too (it stays); one holding JSON
// that is not an object is deleted. A base file must exist and validate.
json_object* ServiceCfgRootObjectGetByType(const char* service, int type);

// The base with the override's, then the run-time layer's top-level members
// in place of its own; null when the base is missing or invalid.
json_object* ServiceCfgRootObjectGet(const char* service);

// Puts every top-level member of `layer` in place of the base's member of
// that name (taking a reference to the value); nothing is merged inside.
void ServiceCfgRootObjectMerge(json_object* base, json_object* layer);

// 0 when the file is readable JSON satisfying the schema; else -1 (0x0D00,
// 0x0700 missing, 0x8100 not readable, 0x4000 not JSON or not the schema).
int ServiceCfgValidate(const char* path);

// Appends the full path of every valid base file to `*list`; invalid ones are
// moved to the error directory. 0 or -1.
int ServiceCfgEnum(StrList** list);

// Appends the name of every service with a valid base file. 0 or -1.
int ServiceEnum(StrList** list);

// Copies a top-level string member of the merged configuration (truncated to
// `size`): 1 copied, 0 absent, -1 error (0x4000 not a string, 0x0D00).
int ServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size);

// Stores the run state (SERVICE_RUNKEY_*) from `auto_start` and `pause`; 0 or -1.
int ServiceCfgServiceRunkeyGet(const char* service, int* state);

// 1 when enabled or paused, else 0 (also on any error).
int ServiceIsEnabled(const char* service);

// 1 when the member `is_package` is exactly "yes", else 0.
int ServiceIsPackage(const char* service);

// Appends the item's string elements that `*list` lacks; 0 or -1.
int ServiceCfgConfigInfoGet(const char* service, int itemId, StrList** list);

// Replaces the item in its layer file with the list's strings, or removes it
// when the list is null or empty; the file is replaced atomically. 0 or -1.
int ServiceCfgConfigInfoSet(const char* service, int itemId, const StrList* list);

// Writes `object` pretty-printed to the layer file, or to `path`: a complete,
// flushed temporary of mode 0644 beside it is renamed over it, so a reader
// sees the old or the new file whole. 0, or -1 (0x0D00, 0x0900 temporary not
// created, 0x0B00 not written, 0x2800 rename failed); no temporary survives.
int ServiceCfgRootObjectSet(const char* service, json_object* object, int type);
int ServiceCfgRootObjectSetByPath(const char* path, json_object* object);

// Creates `path` and its missing parents. `mode` -1: 0777 under the process
// umask; any other mode is applied exactly. A uid and gid of -1 leave
// ownership alone; one of them -1 takes the effective id. A non-directory in
// the way fails (replace 0: EEXIST and 0x0800 for the last component, ENOTDIR
// and 0xA100 for an inner one) or is deleted (replace non-zero); a failed
// creation is 0x3C00. `end`, when given, points into `path`: at its end on
// success, at the failing component on failure. 0 or -1.
int QUORFSMkdirP(const char* path, const char** end, int replace, uid_t uid, gid_t gid, int mode);
