// Service configuration store: layer paths, validation against the schema
// table, the shallow merge of the three layers, enumeration of the services
// and the questions asked about one service.
#include "quor/service_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/keyvalue.h"
#include "quor/log.h"

// Turns the JSON files of a service into one answer: a path is built per layer, the base file is
// parsed and checked against this table, and the override and runtime files are then laid over it.
// The questions about one service start from that merged object and load it afresh on each call,
// so no state is kept between them. The enumerators instead walk the base directory, validate the
// .cfg files there and move rejected ones to the error directory. A rule holds key, parent object,
// expected type and whether absence is allowed; the row with a null key ends the table.
const ServiceCfgSchemaRule kServiceCfgSchema[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_quorservice", nullptr, json_type_array, 1},
    {"conflict_quorservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, json_type_null, 0},
};

namespace {
// Indexed directly by the layer type, so the order has to match the SERVICE_CFG_TYPE values, and
// the upper bound of 2 in ServiceCfgConfigPathGet has to change with the array.
constexpr const char* kLayerPatterns[] = {SERVICE_CFG_BASE_PATTERN, SERVICE_CFG_OVERRIDE_PATTERN,
                                          SERVICE_CFG_RUNTIME_PATTERN};
constexpr int kLayerPathSize = 4095;
constexpr int kEnumPathSize = 255;

struct JsonPut {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

struct ListFree {
    void operator()(StrList* list) const { QLIBCListFree(list); }
};
using List = std::unique_ptr<StrList, ListFree>;

#define QLOG_BAD_ARGUMENT(condition, value) QLOG("Invaild Argument (%s)=[%d]\n", condition, value)

// The length test keeps the comparison from starting before the name: "cfg" is refused with length
// 3, while ".cfg" alone passes with length 4.
bool EndsWithCfg(const char* name)
{
    const size_t length = strlen(name);
    return length >= 4 && strcmp(name + length - 4, ".cfg") == 0;
}

// One schema rule against the parsed root; false (logged) when it fails.
bool CheckRule(json_object* root, const ServiceCfgSchemaRule& rule)
{
    static constexpr char kLogUnit[] = "servicecfg_validate";
    json_object* parent = root;
    // The parent is borrowed from root and must not be put. A missing parent counts as a missing
    // key: without required_resource the optional volume rule passes, but without init_job_map the
    // upstart rule fails.
    if (rule.parent != nullptr && !json_object_object_get_ex(root, rule.parent, &parent)) {
        if (rule.optional) {
            return true;
        }
        QLOG("required object [%s] is not exist", rule.parent);
        return false;
    }
    // The first rule has no parent, so a root that is an array or a plain value is refused here
    // before a later rule looks inside it.
    if (!json_object_is_type(parent, json_type_object)) {
        QLOG("[%s] is not a json type object", rule.parent ? rule.parent : rule.key);
        return false;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(parent, rule.key, &value)) {
        if (rule.optional) {
            return true;
        }
        QLOG("required key [%s] not exist", rule.key);
        return false;
    }
    // A key set to JSON null is found but yields a null pointer, which matches json_type_null
    // alone, so it fails here even when the rule is optional.
    if (!json_object_is_type(value, rule.type)) {
        QLOG("[%s] json type is not correct", rule.key);
        return false;
    }
    // Optional means the array may be left out, not left empty: "volume": [] is refused although a
    // file without volume passes.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        QLOG("[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}
}  // namespace

// Works on top-level members only, so an object in the layer replaces its namesake in base whole.
// Base {"a": {"x": 1, "y": 2}} with layer {"a": {"x": 3}} becomes {"a": {"x": 3}}, and y is gone.
void ServiceCfgRootObjectMerge(json_object* base, json_object* layer)
{
    json_object_object_foreach(layer, key, value)
    {
        json_object_object_del(base, key);
        // The add takes over one reference while the layer keeps its own; the extra
        // json_object_get lets the value survive the release of the layer.
        json_object_object_add(base, key, json_object_get(value));
    }
}

int ServiceCfgConfigPathGet(int type, const char* service, char* buffer, int size)
{
    static constexpr char kLogUnit[] = "servicecfg_config_path_get";
    if (service == nullptr || buffer == nullptr || size <= 0 || type < 0 || type > 2) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    snprintf(buffer, size, kLayerPatterns[type], service);
    return 0;
}

// Returns a new object that the caller must put, or null. A missing or unparsable override or
// runtime file counts as an empty object, which gives a first write something to fill; the base
// has to exist and satisfy the schema.
json_object* ServiceCfgRootObjectGetByType(const char* service, int type)
{
    static constexpr char kLogUnit[] = "servicecfg_root_object_get_by_type";
    if (service == nullptr) {
        QLOG_BAD_ARGUMENT("((void *)0) != szService", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return nullptr;
    }
    char path[kLayerPathSize];
    if (ServiceCfgConfigPathGet(type, service, path, sizeof(path)) != 0) {
        QLOG("Fail to get config for service [%s]", service);
        return nullptr;
    }
    const bool regular = QLIBCFileIsRegular(path);
    if (type == SERVICE_CFG_TYPE_BASE && !regular) {
        QLOG("service config for service [%s] is not exist", service);
        QLIBC_ERR_RECORD(QLIBC_ERR_NOT_EXIST, kLogUnit);
        return nullptr;
    }
    Json root(regular ? json_object_from_file(path) : nullptr);
    // An unparsable base becomes an empty object here too, but ServiceCfgValidate reads the file
    // again below and refuses it.
    if (!root) {
        root.reset(json_object_new_object());
    }
    if (!root) {
        QLOG("Failed to create json object for service [%s]", service);
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
        return nullptr;
    }
    if (type == SERVICE_CFG_TYPE_BASE) {
        if (!json_object_is_type(root.get(), json_type_object)) {
            QLOG("Incorrect object format on service [%s]", service);
            QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
            return nullptr;
        }
        if (ServiceCfgValidate(path) != 0) {
            QLOG("Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!json_object_is_type(root.get(), json_type_object)) {
        // The file holds valid JSON of the wrong type. This call fails, but once the file is gone
        // the next one starts from an empty object.
        QLOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", service, type, path);
        unlink(path);
        QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
        return nullptr;
    }
    return root.release();
}

json_object* ServiceCfgRootObjectGet(const char* service)
{
    static constexpr char kLogUnit[] = "servicecfg_root_object_get";
    if (service == nullptr) {
        QLOG_BAD_ARGUMENT("((void *)0) != szService", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return nullptr;
    }
    json_object* base = ServiceCfgRootObjectGetByType(service, SERVICE_CFG_TYPE_BASE);
    if (base == nullptr) {
        return nullptr;
    }
    // The order sets the precedence: runtime is merged last, so it wins over override, and both
    // win over the base.
    for (const int type : {SERVICE_CFG_TYPE_OVERRIDE, SERVICE_CFG_TYPE_RUNTIME}) {
        const Json layer(ServiceCfgRootObjectGetByType(service, type));
        // A layer that could not be loaded is skipped and the service is answered from the rest.
        // Layers other than the base are not held against the schema, so users of the merged
        // object must test types themselves.
        if (layer) {
            ServiceCfgRootObjectMerge(base, layer.get());
        }
    }
    return base;
}

int ServiceCfgValidate(const char* path)
{
    static constexpr char kLogUnit[] = "servicecfg_validate";
    if (path == nullptr) {
        QLOG("Bad Parameters.");
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    // Tells a missing file from an unreadable one, which json_object_from_file alone would report
    // as null, just like bad syntax.
    if (access(path, R_OK) != 0) {
        QLIBC_ERR_RECORD(errno == ENOENT ? QLIBC_ERR_NOT_EXIST : QLIBC_ERR_SYSCALL, kLogUnit);
        return -1;
    }
    const Json root(json_object_from_file(path));
    if (!root) {
        QLOG("[%s] is not a json format file.", path);
        QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
        return -1;
    }
    for (const ServiceCfgSchemaRule* rule = kServiceCfgSchema; rule->key != nullptr; ++rule) {
        if (!CheckRule(root.get(), *rule)) {
            QLOG("[%s] CheckFromat failed", path);
            QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
            return -1;
        }
    }
    return 0;
}

// Appends the full paths of valid base files to the caller's list, which must already be
// allocated. It also changes the disk, because rejected files are moved away. If an insert fails,
// the paths added before it stay in the list.
int ServiceCfgEnum(StrList** list)
{
    static constexpr char kLogUnit[] = "servicecfg_enum";
    if (list == nullptr || *list == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    StrList* names = QLIBCListAlloc(1024);
    if (names == nullptr) {
        return -1;
    }
    if (QLIBCFileEnumDir(SERVICE_CFG_BASE_DIR, nullptr, &names, QLIBC_ENUM_REGULAR) < 0) {
        QLIBCListFree(names);
        return -1;
    }
    // Ownership is taken only after QLIBCFileEnumDir, which gets the address of names, so the
    // pointer released at the end is the one it left there.
    const List owner(names);
    for (int i = 0; i < names->count; ++i) {
        const char* name = QLIBCListGet(names, i);
        if (name == nullptr || !EndsWithCfg(name)) {
            continue;
        }
        char path[kEnumPathSize];
        if (snprintf(path, sizeof(path), "%s/%s", SERVICE_CFG_BASE_DIR, name) >= static_cast<int>(sizeof(path))) {
            // A cut name could name another file; leave this one alone.
            QLOG("service config name too long [%s]", name);
            continue;
        }
        if (ServiceCfgValidate(path) == 0) {
            if (QLIBCListInsert(list, path) < 0) {
                return -1;
            }
            continue;
        }
        char target[kEnumPathSize];
        snprintf(target, sizeof(target), "%s/%s", SERVICE_CFG_ERROR_DIR, name);
        if (mkdir(SERVICE_CFG_ERROR_DIR, 0755) != 0 && errno != EEXIST) {
            QLOG("Failed to mkdir [%s] errno=%d/%m", SERVICE_CFG_ERROR_DIR, errno);
        }
        // A failed move is only logged and does not fail the enumeration: the file is left out of
        // the list either way, and the next run meets it again.
        if (rename(path, target) != 0) {
            QLOG("Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
        }
    }
    return 0;
}

int ServiceEnum(StrList** list)
{
    static constexpr char kLogUnit[] = "service_enum";
    if (list == nullptr || *list == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    StrList* paths = QLIBCListAlloc(512);
    if (paths == nullptr) {
        return -1;
    }
    const int result = ServiceCfgEnum(&paths);
    const List owner(paths);
    if (result != 0) {
        return -1;
    }
    for (int i = 0; i < paths->count; ++i) {
        const char* path = QLIBCListGet(paths, i);
        const char* slash = strrchr(path, '/');
        char name[kEnumPathSize];
        snprintf(name, sizeof(name), "%s", slash ? slash + 1 : path);
        const size_t length = strlen(name);
        // ServiceCfgEnum lists only names ending in .cfg, so the last four characters go:
        // "web.cfg" has length 7, and the NUL at index 3 leaves "web".
        name[length >= 4 ? length - 4 : 0] = '\0';
        if (QLIBCListInsert(list, name) < 0) {
            return -1;
        }
    }
    return 0;
}

// Returns 1 when the value was copied, 0 when the key is absent and -1 on error. With 0 the buffer
// is untouched and no error is recorded, so callers set a default in it first. A value longer than
// size - 1 is cut.
int ServiceCfgStringValueGet(const char* service, const char* key, char* buffer, int size)
{
    static constexpr char kLogUnit[] = "servicecfg_string_value_get";
    if (service == nullptr || key == nullptr || buffer == nullptr || size <= 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    const Json root(ServiceCfgRootObjectGet(service));
    if (!root) {
        return -1;
    }
    json_object* value = nullptr;
    if (!json_object_object_get_ex(root.get(), key, &value)) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
        return -1;
    }
    snprintf(buffer, size, "%s", json_object_get_string(value));
    return 1;
}

int ServiceCfgServiceRunkeyGet(const char* service, int* state)
{
    static constexpr char kLogUnit[] = "servicecfg_service_runkey_get";
    if (service == nullptr || state == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    char autoStart[6] = "";
    char pause[6] = "";
    const int found = ServiceCfgStringValueGet(service, "auto_start", autoStart, sizeof(autoStart));
    if (found == 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_KEY_NOT_FOUND, kLogUnit);
    }
    // A missing pause gives 0 and leaves the empty string in place, which later reads as not
    // paused; only a negative result is an error.
    if (found != 1 || ServiceCfgStringValueGet(service, "pause", pause, sizeof(pause)) < 0) {
        return -1;
    }
    // The separate pause key counts only under yes: auto_start "yes" with pause "yes" gives
    // PAUSED, while "no" with pause "yes" stays DISABLED. Case is ignored.
    if (strcasecmp(autoStart, "yes") == 0) {
        *state = strcasecmp(pause, "yes") == 0 ? SERVICE_RUNKEY_PAUSED : SERVICE_RUNKEY_ENABLED;
    } else if (strcasecmp(autoStart, "no") == 0) {
        *state = SERVICE_RUNKEY_DISABLED;
    } else if (strcasecmp(autoStart, "pause") == 0) {
        *state = SERVICE_RUNKEY_PAUSED;
    } else {
        QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
        return -1;
    }
    return 0;
}

// Paused counts as enabled. A failure also gives 0, so callers can tell it from a disabled service
// only through the recorded error.
int ServiceIsEnabled(const char* service)
{
    static constexpr char kLogUnit[] = "service_is_enabled";
    if (service == nullptr) {
        QLOG_BAD_ARGUMENT("((void *)0) != szService", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return 0;
    }
    int state = 0;
    if (ServiceCfgServiceRunkeyGet(service, &state) != 0) {
        return 0;
    }
    return state == SERVICE_RUNKEY_ENABLED || state == SERVICE_RUNKEY_PAUSED ? 1 : 0;
}

int ServiceIsPackage(const char* service)
{
    static constexpr char kLogUnit[] = "service_is_package";
    if (service == nullptr) {
        QLOG_BAD_ARGUMENT("((void *)0) != szService", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return 0;
    }
    char value[32] = "";
    // A missing key, a failed load and any other value all give 0. The comparison heeds case,
    // unlike that of auto_start: "Yes" is not accepted.
    return ServiceCfgStringValueGet(service, "is_package", value, sizeof(value)) == 1 && strcmp(value, "yes") == 0
               ? 1
               : 0;
}
