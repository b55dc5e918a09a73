// What the skin control tests build a control from: a record whose head is filled as the
// loader fills it.
#pragma once

#include "launcher/ui/skin/skin_records.h"
#include "platform/window/window.h"

namespace qvtest {

// A control record of the kind Record with its id, its place in the parent's client area, and
// the parent (a created window) with the parent's window system.
template <class Record>
Record ControlRecord(int id, const qv::win::Window& parent, qv::win::Rect normal) {
    Record r;
    r.Id = id;
    r.Parent = parent.Handle();
    r.System = parent.System();
    r.Normal = normal;
    return r;
}

}  // namespace qvtest
