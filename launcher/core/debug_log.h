// The debug log, core half: numbered, coloured lines written by the states and dialogs, only
// when the launcher was started with EnableLog. What shows them belongs to the user
// interface, which attaches itself as the view (the program's view is standard output, so
// no log file is saved); without a view the lines go nowhere. Every writer tests Enabled() before it builds a line. User-interface
// thread only.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum DebugLogType : int { kLogNormal = 0, kLogBlue = 1, kLogRed = 2 };

class DebugLogView {
public:
    virtual ~DebugLogView() = default;
    // The formatted line ("[0001] text\r\n") and its type. Returns non-zero when shown.
    virtual int AppendLine(const std::string& line, int type) = 0;
};

class DebugLog {
public:
    static DebugLog& Instance();

    bool Enabled() const { return m_enabled; }
    void SetEnabled(bool on) { m_enabled = on; }
    // The view is created on first use by the factory (the window appears with the first
    // line); a null factory result drops the lines.
    using ViewFactory = DebugLogView* (*)();
    void SetViewFactory(ViewFactory factory) { m_factory = factory; }
    void SetView(DebugLogView* view) { m_view = view; }

    // Numbers and hands on the line; 0 when disabled or no view exists.
    int Write(std::string_view text, int type = kLogNormal);
    int LineCount() const { return m_counter; }
    void Reset();

private:
    bool m_enabled = false;
    ViewFactory m_factory = nullptr;
    DebugLogView* m_view = nullptr;
    int m_counter = 0;
};

// "[%04d] %s\r\n".
std::string FormatLogLine(int number, std::string_view text);

}  // namespace qv
