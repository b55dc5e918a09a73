/*
 * Keeps flags as a linearly searched list of pairs, resets or fills the display record, and holds
 * the one process-wide instance, built on the first SharedRecords call.
 */
#include "launcher/core/state_records.h"

namespace qv {

void StateFlags::Set(std::int32_t key, std::int32_t value) {
    for (auto& entry : m_entries) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    m_entries.emplace_back(key, value);
}

std::int32_t StateFlags::Get(std::int32_t key) const {
    for (const auto& entry : m_entries) {
        if (entry.first == key) return entry.second;
    }
    return 0;
}

void UiStateRecord::ResetControlStates() {
    // The fresh UiButtonGroup assigned below clears installerButton2 too, so its value is carried
    // across.
    const std::int32_t keep = installerButton2;
    static_cast<UiProgressGroup&>(*this) = UiProgressGroup{};
    static_cast<UiButtonGroup&>(*this) = UiButtonGroup{};
    installerButton2 = keep;
    messageState = 0;
    levelMessageState = 0;
    statusState = 0;
    noticeState = 0;
}

void UiStateRecord::SetStartButton(int mode, bool exeEnabled, bool adminMode) {
    // Mode 3 with only adminMode true gives 3, shown and enabled; mode 1 gives 1 whatever the two
    // flags say.
    const bool modeHonoursFlags = mode == 0 || mode == 3 || mode == 5;
    startButton = modeHonoursFlags && (exeEnabled || adminMode) ? kControlShownEnabled : kControlShown;
}

SharedStateRecords& SharedRecords() {
    static SharedStateRecords records;
    return records;
}

// Assigns in place, so references taken earlier stay valid.
void ResetSharedRecords() { SharedRecords() = SharedStateRecords{}; }

}  // namespace qv
