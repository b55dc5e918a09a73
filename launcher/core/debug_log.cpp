/*
 * Numbers each line and passes it to a view that the factory makes on the first enabled write.
 * While the factory yields none, every later write asks it again, and a dropped line uses up no
 * number.
 */
#include "launcher/core/debug_log.h"

#include "common/util/string_format.h"

namespace qv {

DebugLog& DebugLog::Instance() {
    static DebugLog log;
    return log;
}

int DebugLog::Write(std::string_view text, int type) {
    if (!m_enabled) return 0;
    if (m_view == nullptr && m_factory != nullptr) m_view = m_factory();
    if (m_view == nullptr) return 0;
    ++m_counter;
    return m_view->AppendLine(FormatLogLine(m_counter, text), type);
}

void DebugLog::Reset() {
    m_enabled = false;
    m_factory = nullptr;
    m_view = nullptr;
    m_counter = 0;
}

std::string FormatLogLine(int number, std::string_view text) {
    return StringPrintf("[%04d] %.*s\r\n", number, static_cast<int>(text.size()), text.data());
}

}  // namespace qv
