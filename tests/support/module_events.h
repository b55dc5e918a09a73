// What a game updater module told its host through the event callback, recorded for tests
// that load the module as its host does: hand Record and the recorder to the create block.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gamemodules/interface/game_updater_module.h"
#include "platform/text_codec.h"

namespace qvtest {

struct ModuleEvents {
    std::mutex lock;
    std::vector<std::string> lines;  // status lines, as UTF-8
    std::vector<int> failures;       // failure codes, masked by failureMask
    int finished = 0;
    int progress = 0;
    std::int32_t failureMask = -1;  // the part of a failure value the test compares

    // The module's callback; context is the recorder.
    static int Record(void* context, int type, const void* data) {
        auto* events = static_cast<ModuleEvents*>(context);
        std::lock_guard<std::mutex> guard(events->lock);
        if (type == kGameUpdaterStatusLine) {
            std::string line;
            qv::Utf16ToUtf8(static_cast<const char16_t*>(data), line);
            events->lines.push_back(line);
        } else if (type == kGameUpdaterFailed) {
            events->failures.push_back(*static_cast<const std::int32_t*>(data) & events->failureMask);
        } else if (type == kGameUpdaterFinished) {
            ++events->finished;
        } else if (type == kGameUpdaterProgress) {
            ++events->progress;
        }
        return 0;
    }
};

}  // namespace qvtest
