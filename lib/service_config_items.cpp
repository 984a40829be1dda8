// List-valued items of a service's configuration, addressed by item id
// through one table: read from the merged configuration, written to the one
// layer the table names.
#include <memory>

#include "quor/error.h"
#include "quor/log.h"
#include "quor/service_config.h"

// Maps an item id to a key, an optional parent object and the layer that is written, so that
// reading and writing share one description. Reading takes the merged object and collects strings
// into the caller's list; writing loads just the named layer, changes it in memory and hands it to
// ServiceCfgRootObjectSet. The two are therefore not mirror images: what is read may come from a
// layer that writing does not touch. The row with a null key ends the table.
const ServiceCfgItem kServiceCfgItems[] = {
    {SERVICE_CFG_ITEM_VOLUME, "volume", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_SHARE, "share", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_CUSTOM, "custom", nullptr, SERVICE_CFG_TYPE_RUNTIME},
    {SERVICE_CFG_ITEM_UPSTART, "upstart", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_SYSV, "sysv", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_REQUIRED_SERVICE, "required_quorservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_CONFLICT_SERVICE, "conflict_quorservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_ITEM_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

namespace {
struct JsonPut {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// The loop ends on the null key before comparing ids, so the closing row's id 0 is not matched
// through that row. Unknown ids give null, which both callers treat as a bad argument.
const ServiceCfgItem* FindItem(int itemId)
{
    for (const ServiceCfgItem* item = kServiceCfgItems; item->key != nullptr; ++item) {
        if (item->id == itemId) {
            return item;
        }
    }
    return nullptr;
}
}  // namespace

// Adds to the list without clearing it, so several items can be gathered in one list. An absent
// item is a success that adds nothing; after a failed insert the earlier entries remain.
int ServiceCfgConfigInfoGet(const char* service, int itemId, StrList** list)
{
    static constexpr char kLogUnit[] = "servicecfg_config_info_get";
    if (service == nullptr || list == nullptr || *list == nullptr || FindItem(itemId) == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    const Json root(ServiceCfgRootObjectGet(service));
    if (!root) {
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
        return -1;
    }
    for (const ServiceCfgItem* item = kServiceCfgItems; item->key != nullptr; ++item) {
        if (item->id != itemId) {
            continue;
        }
        json_object* parent = root.get();
        if (item->parent != nullptr && !json_object_object_get_ex(root.get(), item->parent, &parent)) {
            continue;
        }
        // Reached with a wrong type when an override or runtime file replaced the parent by, say,
        // a string, since the schema is applied to the base alone.
        if (!json_object_is_type(parent, json_type_object)) {
            QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
            return -1;
        }
        json_object* array = nullptr;
        if (!json_object_object_get_ex(parent, item->key, &array) || !json_object_is_type(array, json_type_array)) {
            continue;
        }
        const size_t length = json_object_array_length(array);
        for (size_t i = 0; i < length; ++i) {
            json_object* element = json_object_array_get_idx(array, i);
            // Elements that are not strings, JSON null included, are passed over rather than
            // failing the whole item.
            if (!json_object_is_type(element, json_type_string)) {
                continue;
            }
            const char* text = json_object_get_string(element);
            // A negative find means the text is not yet listed, so duplicates are dropped, also
            // those the caller's list held before the call.
            if (QLIBCListFind(*list, text) < 0 && QLIBCListInsert(list, text) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Replaces the whole item; a null or empty list removes the key from the layer. With
// required_quorservice ["a"] in the base, setting ["b"] makes a read return b, and setting an
// empty list lets a show through again, provided the runtime layer has no such key.
int ServiceCfgConfigInfoSet(const char* service, int itemId, const StrList* list)
{
    static constexpr char kLogUnit[] = "servicecfg_config_info_set";
    const ServiceCfgItem* item = FindItem(itemId);
    if (service == nullptr || item == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    const Json root(ServiceCfgRootObjectGetByType(service, item->type));
    if (!root) {
        QLOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_MALFORMED, kLogUnit);
        return -1;
    }
    json_object* parent = root.get();
    if (item->parent != nullptr) {
        // A parent that is missing or of the wrong type is replaced by a fresh object. The root
        // takes ownership of it on the add, so the pointer used below is borrowed.
        if (!json_object_object_get_ex(root.get(), item->parent, &parent) ||
            !json_object_is_type(parent, json_type_object)) {
            parent = json_object_new_object();
            if (parent == nullptr) {
                QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
                return -1;
            }
            json_object_object_del(root.get(), item->parent);
            json_object_object_add(root.get(), item->parent, parent);
        }
    }
    // Up to the final ServiceCfgRootObjectSet only the copy in memory changes, so an early return
    // leaves the file as it was.
    json_object_object_del(parent, item->key);
    if (list != nullptr && list->count > 0) {
        Json array(json_object_new_array());
        if (!array) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
            return -1;
        }
        for (int i = 0; i < list->count; ++i) {
            json_object* text = json_object_new_string(QLIBCListGet(list, i));
            if (text == nullptr || json_object_array_add(array.get(), text) != 0) {
                // An element that was not added still belongs to this function, while those
                // already added go with the array. json_object_put accepts null, so both failures
                // can share this path.
                json_object_put(text);
                QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
                return -1;
            }
        }
        // The finished array changes owner here; without the release it would be put twice.
        json_object_object_add(parent, item->key, array.release());
    }
    return ServiceCfgRootObjectSet(service, root.get(), item->type) == 0 ? 0 : -1;
}
