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

    std::unique_ptr<win::GtkBackend> backend;
    std::unique_ptr<win::WindowSystem> system;
};

}  // namespace qv::dialogs::testing
