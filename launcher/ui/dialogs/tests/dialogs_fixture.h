// Shared set-up of the dialog model tests: an error record that shows into a recording box,
// a small message table, and everything back to its start values afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "launcher/core/error_record.h"
#include "launcher/core/message_table.h"
#include "launcher/core/state_records.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/ui/tests/error_record_fixture.h"
#include "tests/support/test_support.h"

namespace qv::dialogs::testing {  // NOLINT

// The [Settings] section of an INI file as python's configparser reads it (key case kept).
inline std::map<std::string, std::string> ReadSettingsWithConfigParser(const std::filesystem::path& ini) {
    const char* script =
        "import configparser, sys\n"
        "cp = configparser.ConfigParser(interpolation=None, strict=True)\n"
        "cp.optionxform = str\n"
        "cp.read(sys.argv[1], encoding='utf-8')\n"
        "for k, v in cp['Settings'].items(): print(k + '\\t' + v)\n";
    const qvtest::CommandResult r = qvtest::runCommand({"/usr/bin/python3", "-c", script, ini.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < r.out.size()) {
        const std::size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
        start = end == std::string::npos ? r.out.size() : end + 1;
    }
    return values;
}

// The saved [Settings] section holds each of these keys with its value (other keys may be there).
inline void ExpectSavedSettings(const std::filesystem::path& ini, const std::map<std::string, std::string>& expected) {
    const std::map<std::string, std::string> values = ReadSettingsWithConfigParser(ini);
    for (const auto& [key, value] : expected) {
        const auto found = values.find(key);
        if (found == values.end()) {
            ADD_FAILURE() << key << " is not in the saved file";
        } else {
            EXPECT_EQ(found->second, value) << key;
        }
    }
}

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::ShowErrorsInto(&box);
        ResetSharedRecords();
        MessageTable::Instance().Clear();
        ASSERT_TRUE(MessageTable::Instance().Load(
            "<Messages>"
            "<IDS_SEC>sec</IDS_SEC><IDS_DOWNLOADED>Downloaded</IDS_DOWNLOADED><IDS_UPLOADED>Uploaded</IDS_UPLOADED>"
            "<IDS_DOWNLOAD_SPEED>Down</IDS_DOWNLOAD_SPEED><IDS_UPLOAD_SPEED>Up</IDS_UPLOAD_SPEED>"
            "<IDS_FILE_CHECK_CONFIRM>Check all files?</IDS_FILE_CHECK_CONFIRM>"
            "<IDS_LEVEL_TOOLTIP_TITLE2>Level %d</IDS_LEVEL_TOOLTIP_TITLE2>"
            "<IDS_NORTH_AMERICA>North America</IDS_NORTH_AMERICA><IDS_EUROPE>Europe</IDS_EUROPE>"
            "<IDS_CLIENT_DOWNLOAD>client download</IDS_CLIENT_DOWNLOAD>"
            "</Messages>"));
    }
    void TearDown() override {
        qvtest::ForgetErrors();
        ResetSharedRecords();
        MessageTable::Instance().Clear();
    }
    // The error code texts shown so far, one per box.
    std::vector<std::string> ShownTexts() const {
        std::vector<std::string> texts;
        for (const auto& call : box.calls) texts.push_back(call.text);
        return texts;
    }
    FakeMessageBox box;
};

}  // namespace qv::dialogs::testing
