// Pictures of a skin pack (dialog backgrounds, control strips, the publisher's pictures and
// icon, the licence band), which arrive by self-update: read by the picture reader as the skin
// loader and the frame read them, within one picture's bounds and within what a skin has left
// after others (so the stops mid-decode are taken too), and at both icon sizes.
#include <cstddef>
#include <cstdint>

#include "platform/window/picture_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::gfx::ReadPicture(data, size);
    qv::gfx::ReadPicture(data, size, {}, 16);
    qv::gfx::ReadPicture(data, size, qv::gfx::PictureAllowance{20'000, 4096});
    return 0;
}
