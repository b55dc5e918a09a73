// Licence pages: the rich-text reader and the link detection that follows it, as the licence
// view reads a page from the licence pack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/window/rich_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::win::RichDocument doc;
    qv::win::ReadRtf(std::string_view(reinterpret_cast<const char*>(data), size), doc);
    qv::win::DetectLinks(doc);
    return 0;
}
