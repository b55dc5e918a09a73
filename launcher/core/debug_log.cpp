#include "launcher/core/debug_log.h"

#include "common/util/string_format.h"
#include "platform/files.h"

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

std::string LogFileName(const std::tm& t) {
    return StringPrintf("%04d%02d%02d_%02d%02d_Log.txt", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min);
}

bool SaveLogLines(const std::string& folder, const std::tm& localTime, const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& line : lines) data.append(line, 0, std::min<std::size_t>(line.size(), 16383));
    return AtomicWriteFile(folder + "/" + LogFileName(localTime), data);
}

}  // namespace qv
