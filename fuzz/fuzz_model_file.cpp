// Any bytes as a model file: identify it, load it as its class, summarise it,
// and exercise what a loaded model offers.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

#include "FuzzSupport.h"
#include "model/Metadata.h"
#include "model/Model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz_support::TempFile file(data, size);
    try {
        Model::queryModelFile(file.path());
    } catch (const std::logic_error&) {
    }
    try {
        Model::getMetadata(file.path());
    } catch (const std::logic_error&) {
    }
    try {
        std::unique_ptr<Model> model = Model::loadModelFile(file.path());
        fuzz_support::exercise(*model);
    } catch (const std::logic_error&) {
    }
    return 0;
}
