/*
 * Puts up modal GTK dialogs and turns their answers into a button id or a chosen folder path. Show
 * and Pick each build a dialog, pass it to RunDialog, and destroy it themselves afterwards.
 * RunDialog runs the window system's loop until the dialog's response signal sets a flag, so
 * anything read from the dialog has to be read between its return and the destroy call.
 */
#include "platform/window/gtk_services.h"

#include <gtk/gtk.h>

#include "platform/text_codec.h"

namespace qv::win {

namespace {
GtkWindow* ParentOf(GtkBackend* backend, HWND owner) {
    if (!backend || owner == kNoWindow) return nullptr;
    GtkWidget* w = backend->TopLevelWidget(owner);
    return w ? GTK_WINDOW(w) : nullptr;
}
// GTK takes only UTF-8 text, so a string with any invalid byte is dropped whole and shows as
// blank.
std::string Valid(const std::string& s) { return IsValidUtf8(s) ? s : std::string(); }

// Shows the dialog modally and waits for its answer in the window system's loop; the owner takes
// no input meanwhile.
int RunDialog(WindowSystem& system, GtkWidget* dialog, HWND owner) {
    int response = GTK_RESPONSE_NONE;
    bool answered = false;
    // A GTK signal handler is a plain function pointer and cannot capture, so the addresses of the
    // two locals travel as its user data.
    struct Wait {
        int* response;
        bool* answered;
    } wait{&response, &answered};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer p) {
                         auto* w = static_cast<Wait*>(p);
                         *w->response = r;
                         *w->answered = true;
                     }),
                     &wait);
    // Remembers whether the owner took input before, so an owner that was already disabled stays
    // disabled afterwards.
    const bool ownerWasEnabled = owner != kNoWindow && system.IsWindowEnabled(owner);
    if (ownerWasEnabled) system.EnableWindow(owner, false);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Centred over the owner by GTK itself: without a window manager nobody else places it,
    // and it would come up at the screen's corner.
    gtk_window_set_position(GTK_WINDOW(dialog), gtk_window_get_transient_for(GTK_WINDOW(dialog))
                                                    ? GTK_WIN_POS_CENTER_ON_PARENT
                                                    : GTK_WIN_POS_CENTER);
    gtk_widget_show_all(dialog);
    system.RunUntil([&] { return answered; });
    // The dialog outlives this call while wait does not; a later response would write through
    // pointers into a dead stack frame.
    g_signal_handlers_disconnect_by_data(dialog, &wait);
    // Handlers run inside the loop may have destroyed the owner, hence the second look.
    if (ownerWasEnabled && system.IsWindow(owner)) system.EnableWindow(owner, true);
    return answered ? response : GTK_RESPONSE_NONE;
}
}  // namespace

int GtkMessageBox::Show(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    GtkMessageType kind = GTK_MESSAGE_OTHER;
    // Bits 4 to 7 hold the icon and bits 0 to 3 the button set. With the Win32 values, MB_YESNO |
    // MB_ICONQUESTION is 0x24: 0x20 picks the icon here and 0x4 the buttons below.
    switch (type & 0xF0) {
        case MB_ICONERROR: kind = GTK_MESSAGE_ERROR; break;
        case MB_ICONQUESTION: kind = GTK_MESSAGE_QUESTION; break;
        case MB_ICONWARNING: kind = GTK_MESSAGE_WARNING; break;
        case MB_ICONINFORMATION: kind = GTK_MESSAGE_INFO; break;
        default: break;
    }
    GtkWidget* dialog = gtk_message_dialog_new(ParentOf(m_backend, owner), GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE,
                                               "%s", Valid(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), Valid(caption).c_str());
    const UINT buttons = type & 0xF;
    if (buttons == MB_YESNO) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", IDYES, "_No", IDNO, nullptr);
    } else if (buttons == MB_OKCANCEL) {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_OK", IDOK, "_Cancel", IDCANCEL, nullptr);
    } else {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_OK", IDOK, nullptr);
    }
    const int response = RunDialog(m_system, dialog, owner);
    gtk_widget_destroy(dialog);
    // GTK's own responses, such as the one for a closed window, are negative, so they cannot be
    // mistaken for these ids.
    if (response == IDOK || response == IDCANCEL || response == IDYES || response == IDNO) return response;
    // Closed by the window manager or Escape: the box's cancel answer.
    if (buttons == MB_YESNO) return IDNO;
    return buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
}

bool GtkFolderPicker::Pick(HWND owner, const std::string& title, std::string& folder) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(Valid(title).c_str(), ParentOf(m_backend, owner),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    // folder is both input and output: the starting place if not empty, and left untouched unless
    // a path is chosen.
    if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    bool chosen = false;
    if (RunDialog(m_system, dialog, owner) == GTK_RESPONSE_ACCEPT) {
        // The chooser returns a newly allocated string, or null when the selection has no local
        // path; accepting then still counts as nothing chosen.
        if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder = f;
            g_free(f);
            chosen = true;
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

}  // namespace qv::win
