// The launcher's error record as the window tests hold it: empty at the start of a test and
// shown into the test's recording box, empty and shown nowhere after it.
#pragma once

#include "launcher/core/error_record.h"

namespace qvtest {

// Empties the record and points its display at box, every other display service unset.
inline void ShowErrorsInto(qv::SystemMessageBox* box) {
    qv::ErrorRecord& record = qv::ErrorRecord::Instance();
    record.Clear();
    record.context = qv::ErrorDisplayContext{};
    record.context.messageBox = box;
}

// Empties the record and unsets its display services.
inline void ForgetErrors() { ShowErrorsInto(nullptr); }

}  // namespace qvtest
