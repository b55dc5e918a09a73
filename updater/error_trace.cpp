/*
 * Keeps a thread-safe stack of step codes and renders it, with one formatted detail, into a text
 * bounded in UTF-16 units. Push, Pop and PopTo change the stack, but the text is laid out when
 * SetDetail runs, so the steps must be open by then; a later pop empties it again. The UTF-8
 * helpers measure and cut the strings so that they fit the launcher's buffers. The members here
 * share one non-recursive mutex, so none may call another while holding it.
 */
#include "updater/error_trace.h"

#include <cstdarg>

#include "common/util/string_format.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

// Length of the UTF-8 sequence that starts with `lead` and the UTF-16 units it needs;
// 1/1 for a byte that cannot start a valid sequence.
struct Utf8Step {
    size_t bytes;
    size_t units;
};

Utf8Step stepAt(const std::string& text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t need = 0;
    if (lead < 0x80) {
        return {1, 1};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
    } else {
        return {1, 1};
    }
    // A sequence cut off by the end of the text counts byte by byte, which also keeps the loop
    // below inside the string.
    if (at + need > text.size()) {
        return {1, 1};
    }
    for (size_t i = 1; i < need; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return {1, 1};
        }
    }
    // Four-byte sequences lie above U+FFFF and need a surrogate pair: F0 9F 98 80 gives {4, 2},
    // while E2 82 AC gives {3, 1}.
    return {need, need == 4 ? size_t{2} : size_t{1}};
}

}  // namespace

size_t Utf16UnitsOf(const std::string& text) {
    size_t units = 0;
    for (size_t at = 0; at < text.size();) {
        const Utf8Step s = stepAt(text, at);
        at += s.bytes;
        units += s.units;
    }
    return units;
}

bool CutToUtf16Units(std::string& text, size_t maxUnits) {
    // The explicit string_view picks the overload that returns a string; passing `text` itself
    // would call this function again without end.
    std::string cut = CutToUtf16Units(std::string_view(text), maxUnits);
    if (cut.size() == text.size()) return false;
    text = std::move(cut);
    return true;
}

void ErrorTrace::Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_steps.clear();
    m_text.clear();
    m_detail.clear();
    m_fileName.clear();
    m_cause = 0;
}

int ErrorTrace::Push(const char* code) {
    if (code == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    const int depth = static_cast<int>(m_steps.size());
    m_steps.emplace_back(code);
    return depth;
}

// The file name survives a pop; Clear or another SetFileName replaces it.
void ErrorTrace::Pop() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_steps.empty()) {
        m_steps.pop_back();
    }
    m_text.clear();
    m_detail.clear();
    m_cause = 0;
}

void ErrorTrace::PopTo(int depth) {
    if (depth < 0) {
        return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    // The size test keeps resize from growing the stack with empty codes when fewer steps are
    // open.
    if (m_steps.size() > static_cast<size_t>(depth)) {
        m_steps.resize(static_cast<size_t>(depth));
    }
    m_text.clear();
    m_detail.clear();
    m_cause = 0;
}

void ErrorTrace::SetCause(int err) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_cause = err;
}

int ErrorTrace::Cause() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_cause;
}

int ErrorTrace::SetDetail(const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    std::string detail = VStringPrintf(format, args);
    va_end(args);

    std::lock_guard<std::mutex> hold(m_lock);
    // Stored before any cut, so Adopt can lay the full detail out again behind a longer path.
    m_detail = detail;
    m_text.clear();
    m_text.push_back('\n');
    size_t position = 1;
    for (const std::string& code : m_steps) {
        const size_t units = Utf16UnitsOf(code);
        // Keeps position at 255 or less, so the subtraction after the loop cannot wrap. With PFP
        // and CF open, position goes 1, 5, 8 and the detail gets 256 - 8 - 1 = 247 units.
        if (units + 1 >= kTextUnits - position) {
            return -1;
        }
        m_text += code;
        m_text += '_';
        position += units + 1;
    }
    const bool cut = CutToUtf16Units(detail, kTextUnits - position - 1);
    m_text += detail;
    return cut ? -1 : 0;
}

int ErrorTrace::SetFileName(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    std::string name(path);
    CutToUtf16Units(name, kFileNameUnits - 1);
    std::lock_guard<std::mutex> hold(m_lock);
    m_fileName = std::move(name);
    return 0;
}

void ErrorTrace::Adopt(const ErrorTrace& inner) {
    if (&inner == this) {
        return;
    }
    std::vector<std::string> steps;
    std::string detail;
    bool failed = false;
    int cause = 0;
    {
        // The copies are taken under inner's lock alone, and it is released before Push locks this
        // trace; two traces adopting each other cannot deadlock.
        std::lock_guard<std::mutex> hold(inner.m_lock);
        steps = inner.m_steps;
        detail = inner.m_detail;
        // SetDetail always writes at least the newline, so a non-empty text marks a failure even
        // when the detail itself is empty.
        failed = !inner.m_text.empty();
        cause = inner.m_cause;
    }
    for (const std::string& code : steps) {
        Push(code.c_str());
    }
    if (failed) {
        // Runs after the pushes so the adopted codes appear in the text; "%s" keeps percent signs
        // in the detail from being read as a format.
        SetDetail("%s", detail.c_str());
    }
    if (cause != 0) {
        SetCause(cause);
    }
}

std::string ErrorTrace::Text() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_text;
}

std::string ErrorTrace::FileName() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_fileName;
}

int ErrorTrace::Depth() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int>(m_steps.size());
}

}  // namespace qv
