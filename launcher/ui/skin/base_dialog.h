// The second base of every skinned dialog: the dialog's skin element name, the map from
// control index to control id, and the steps of its initialisation: find the layout record,
// build the controls from the skin, bind them by id. Failures become launcher errors 16
// (no layout), 17 (controls not built) and 18 (a control missing) of category 3.
//
// The launcher's error record is reached through SetDialogErrorSink, so the dialogs do not
// link the launcher core; the program points it at the error record.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher/ui/skin/skin_loader.h"

namespace qv::skin {

inline constexpr int kErrorLayoutMissing = 16;
inline constexpr int kErrorControlsNotBuilt = 17;
inline constexpr int kErrorControlMissing = 18;

// Fills the error record: category, code, detail, extra text.
using DialogErrorSink = std::function<void(int, int, const std::string&, const std::string&)>;
void SetDialogErrorSink(DialogErrorSink sink);
void ReportDialogError(int code, const std::string& detail, const std::string& extra);

class CBaseDialog {
public:
    explicit CBaseDialog(std::string name, SkinLayout& skin = SkinLayout::Instance())
        : m_name(std::move(name)), m_skin(skin) {}
    virtual ~CBaseDialog() = default;

    // Each dialog registers its control ids (AddControlId) and looks them up (LookUpControls),
    // then prepares them. False fails the dialog's initialisation.
    virtual bool BindControls() = 0;

    std::string GetName() const { return m_name; }
    // The layout record of m_name, or null after error 16 was recorded (not shown).
    void* LoadLayout();
    // Builds the controls of element (or its child) onto parent; 17 on failure.
    static bool CreateControls(SkinLayout& skin, const std::string* element, const std::string* child,
                               win::WindowSystem& system, win::HWND parent);
    // Takes this dialog's ids out of the skin's control map (on WM_DESTROY).
    void ReleaseControls();
    // Error 16 from the skin's current code and path.
    void ReportLayoutError();

    // The initialisation steps 1 to 3; false after the error was recorded (the caller shows it
    // and takes the owner down).
    bool InitSkin(win::WindowSystem& system, win::HWND dialog, const std::string& element, const std::string* child);

    // The control of an index, bound by LookUpControls.
    win::Window* Control(int index) const {
        return index >= 0 && std::size_t(index) < m_table.size() ? m_table[std::size_t(index)] : nullptr;
    }
    template <class T>
    T* ControlAs(int index) const {
        return dynamic_cast<T*>(Control(index));
    }
    void* Layout() const { return m_layout; }

protected:
    void AddControlId(int index, int id) { m_controlIds[index] = id; }
    // Finds every registered id in the skin's control map, in index order; false at the
    // first that is missing (entries after it stay null).
    bool LookUpControls();

    std::map<int, int> m_controlIds;
    std::string m_name;
    SkinLayout& m_skin;
    std::vector<win::Window*> m_table;
    void* m_layout = nullptr;
};

}  // namespace qv::skin
