// Pictures of a skin pack (dialog backgrounds, control strips, the publisher's pictures and
// icon, the licence band), which arrive by self-update: decoded as the skin loader and the
// licence dialog decode them, and, as the frame decodes its icon, at both icon sizes.
#include <cstddef>
#include <cstdint>

#include "platform/window/gfx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::gfx::Image::Decode(data, size);
    qv::gfx::Image::Decode(data, size, nullptr, 16);
    return 0;
}
