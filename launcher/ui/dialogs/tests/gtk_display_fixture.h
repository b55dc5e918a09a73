// What the dialogs' display tests stand on: the GTK window system on the test run's X server,
// with the launcher's font aliases; the test is skipped without that server or without the
// programs it drives the display with (xdotool, and those MoreTools names).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/gfx.h"
#include "platform/window/gtk_backend.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace qv::dialogs::testing {  // NOLINT

class GtkDisplayTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> MoreTools() const { return {}; }
    // A derived SetUp goes on only when this one neither skipped nor failed.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        std::vector<std::string> tools = MoreTools();
        tools.insert(tools.begin(), "xdotool");
        bool ready = display && *display;
        for (const std::string& tool : tools) ready = ready && qvtest::haveProgram(tool);
        if (!ready) GTEST_SKIP() << "needs the test run's X server and " << ::testing::PrintToString(tools);
        gfx::LoadFontAliases(std::string(QV_SOURCE_DIR) + "/platform/window/qv-fonts.conf");
        backend = win::GtkBackend::Open();
        ASSERT_TRUE(backend);
        system = std::make_unique<win::WindowSystem>(*backend);
    }
    bool Ready() const { return system && !IsSkipped() && !HasFailure(); }

    // The X window of a top-level window, once the X server shows it where the window layer
    // placed it; empty before. seen gets the X server's geometry then.
    std::string MappedAsPlaced(win::HWND top, qvtest::XGeometry& seen) const {
        const unsigned long xid = backend->XWindowId(top);
        if (xid == 0) return {};
        const win::Rect placed = system->GetWindowRect(top);
        const qvtest::XGeometry g = qvtest::XWindowGeometry(std::to_string(xid));
        if (g.x != placed.left || g.y != placed.top || g.width != placed.Width()) return {};
        seen = g;
        return std::to_string(xid);
    }
    // A click in the middle of a dialog's control, where the window layer puts it on the screen.
    void ClickControl(const std::string& xWindow, win::HWND dialog, int id) const {
        const win::Rect r = system->GetRectInParent(system->GetDlgItem(dialog, id));
        const win::Point at = system->ClientToScreen(dialog, {r.left + r.Width() / 2, r.top + r.Height() / 2});
        qvtest::XClickAt(xWindow, at.x, at.y);
    }

    std::unique_ptr<win::GtkBackend> backend;
    std::unique_ptr<win::WindowSystem> system;
};

}  // namespace qv::dialogs::testing
