// What a game updater module told its caller through the event callback, as the module
// tests record it: status lines, failure codes, finishes and progress events. Record is
// the callback; its context is the ModuleEvents.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gamemodules/interface/game_updater_module.h"
#include "platform/text_codec.h"

namespace qvtest {

struct ModuleEvents {
    // The bits of a failure's value that are kept: a module that carries more than the
    // error code in the value is recorded by its code alone.
    explicit ModuleEvents(int32_t failureMask = -1) : failureMask(failureMask) {}

    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<int> failures;
    int finished = 0;
    int progress = 0;
    const int32_t failureMask;

    static int Record(void* context, int type, const void* data) {
        auto* events = static_cast<ModuleEvents*>(context);
        std::lock_guard<std::mutex> guard(events->lock);
        if (type == kGameUpdaterStatusLine) {
            std::string line;
            qv::Utf16ToUtf8(static_cast<const char16_t*>(data), line);
            events->lines.push_back(line);
        } else if (type == kGameUpdaterFailed) {
            events->failures.push_back(*static_cast<const int32_t*>(data) & events->failureMask);
        } else if (type == kGameUpdaterFinished) {
            ++events->finished;
        } else if (type == kGameUpdaterProgress) {
            ++events->progress;
        }
        return 0;
    }
};

}  // namespace qvtest
