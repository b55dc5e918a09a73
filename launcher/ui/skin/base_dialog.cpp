/*
 * Brings a skinned dialog up in a fixed order: layout record, controls built from the skin,
 * controls bound by id. InitSkin runs the steps and stops at the first failure, by then reported
 * to a process-wide sink. The registered ids serve twice: LookUpControls turns them into the
 * window table, ReleaseControls drops them from the skin.
 */
#include "launcher/ui/skin/base_dialog.h"

namespace qv::skin {
namespace {

constexpr int kLauncherCategory = 3;

// Built on first use, so a sink can be set even while other files' statics are still being
// initialised.
DialogErrorSink& Sink() {
    static DialogErrorSink sink;
    return sink;
}

// The error record puts the line break in front of a launcher error's detail itself.
std::string Detail(const std::string& code) { return code; }

}  // namespace

void SetDialogErrorSink(DialogErrorSink sink) { Sink() = std::move(sink); }

// Without a sink the error is dropped and the caller still gets its failure result.
void ReportDialogError(int code, const std::string& detail, const std::string& extra) {
    if (Sink()) Sink()(kLauncherCategory, code, detail, extra);
}

void* CBaseDialog::LoadLayout() {
    m_layout = m_skin.GetDialogLayout(m_name);
    if (m_layout == nullptr) ReportLayoutError();
    return m_layout;
}

void CBaseDialog::ReportLayoutError() {
    ReportDialogError(kErrorLayoutMissing, Detail(m_skin.GetSkinErrorCode()), m_skin.GetSkinErrorPath());
}

bool CBaseDialog::CreateControls(SkinLayout& skin, const std::string* element, const std::string* child,
                                 win::WindowSystem& system, win::HWND parent) {
    if (element == nullptr || parent == win::kNoWindow) {
        ReportDialogError(kErrorControlsNotBuilt, "NUP", "");
        return false;
    }
    if (!skin.CreateSkinControls(*element, child, system, parent)) {
        ReportDialogError(kErrorControlsNotBuilt, Detail(skin.GetSkinErrorCode()), skin.GetSkinErrorPath());
        return false;
    }
    return true;
}

void CBaseDialog::ReleaseControls() {
    for (const auto& [index, id] : m_controlIds) m_skin.RemoveSkinControl(id);
}

bool CBaseDialog::LookUpControls() {
    // Slots are filled in ascending index order, not at the index itself: indices 0, 2 and 5 would
    // land in slots 0, 1 and 2, while Control(5) reads slot 5. Indices must therefore run from 0
    // without gaps.
    m_table.assign(m_controlIds.size(), nullptr);
    std::size_t slot = 0;
    for (const auto& [index, id] : m_controlIds) {
        CSkinBase* control = m_skin.FindSkinControl(id);
        win::Window* window = control ? control->GetControlWindow() : nullptr;
        if (window == nullptr) return false;
        m_table[slot++] = window;
    }
    return true;
}

bool CBaseDialog::InitSkin(win::WindowSystem& system, win::HWND dialog, const std::string& element,
                           const std::string* child) {
    if (LoadLayout() == nullptr) return false;
    if (!CreateControls(m_skin, &element, child, system, dialog)) return false;
    if (!BindControls()) {
        ReportDialogError(kErrorControlMissing, m_name, "");
        return false;
    }
    return true;
}

}  // namespace qv::skin
