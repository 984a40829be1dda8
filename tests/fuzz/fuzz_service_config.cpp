// The service-configuration validator over any file content. A file it
// accepts must be a JSON object that merges with itself into an equal object.
#include <string>

#include "fuzz_util.h"
#include "quor/service_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz::ScratchDir() + "/service.cfg";
    fuzz::WriteFile(path, fuzz::AsText(data, size));
    if (ServiceCfgValidate(path.c_str()) != 0) {
        return 0;
    }
    json_object* base = json_object_from_file(path.c_str());
    json_object* layer = json_object_from_file(path.c_str());
    FUZZ_CHECK(base != nullptr && layer != nullptr && json_object_is_type(base, json_type_object));
    ServiceCfgRootObjectMerge(base, layer);
    FUZZ_CHECK(json_object_equal(base, layer));
    json_object_put(layer);
    json_object_put(base);
    return 0;
}
