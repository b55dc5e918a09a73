// Pictures of a skin pack (dialog backgrounds, control strips, the publisher's pictures and
// icon, the licence band), which arrive by self-update: read by the picture reader as the skin
// loader and the frame read them, at both icon sizes and the third time within what a skin has
// left after others (so the stops mid-decode are taken too). The three reads share one skin's
// work and time, as a skin's pictures do, so an input is read or refused within a skin's
// bounds. A read stopped by its processor time before it had counted half the work it may do
// is a finding: its decoders did work the prices do not see (docs/window.md).
#include <cstddef>
#include <cstdint>

#include "platform/window/picture_reader.h"

namespace {

void ReadWithin(const uint8_t* data, size_t size, qv::gfx::PictureAllowance& left, int iconSize) {
    const qv::gfx::PictureRead read = qv::gfx::ReadPicture(data, size, left, iconSize);
    if (read.bound == qv::gfx::PictureBound::kTime && read.work < left.work / 2) __builtin_trap();
    left.work -= read.work < left.work ? read.work : left.work;
    left.timeNs -= read.timeNs < left.timeNs ? read.timeNs : left.timeNs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::gfx::PictureAllowance left;
    ReadWithin(data, size, left, 32);
    ReadWithin(data, size, left, 16);
    left.work = left.work < 20'000 ? left.work : 20'000;
    left.held = 4096;
    ReadWithin(data, size, left, 32);
    return 0;
}
