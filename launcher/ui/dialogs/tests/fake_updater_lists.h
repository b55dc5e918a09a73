// A fake updater for the detail view tests, placed in the launcher's updater binding.
#pragma once

#include <cstring>
#include <vector>

#include "launcher/core/updater_binding.h"
#include "updater/qvupdater_api.h"

namespace qv::dialogs::testing::fake_updater {  // NOLINT

// A fake updater behind the binding's table: it hands out copies of these lists the way the
// library does (entries allocated per call, given back by the clear functions).
struct FakeUpdater {
    std::vector<QVUpdaterFileInfo> files;
    std::vector<QVUpdaterPeerInfo> peers;
    int result = 0;
    int clears = 0;
    int liveLists = 0;
};
inline FakeUpdater* g_fake = nullptr;

inline char* Copy(const char* text) {
    char* out = new char[std::strlen(text) + 1];
    std::strcpy(out, text);
    return out;
}

// Both lists the way the library hands them out: each entry a copy with its own copy of its
// text field, every list counted until it is given back.
template <class List, class Info>
int FakeGetList(List* list, const std::vector<Info>& entries, char* Info::*text) {
    if (g_fake->result != 0 && g_fake->result != 6) return g_fake->result;
    list->m_count = int32_t(entries.size());
    list->m_items = list->m_count ? new Info*[entries.size()] : nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        list->m_items[i] = new Info(entries[i]);
        list->m_items[i]->*text = Copy(entries[i].*text);
    }
    ++g_fake->liveLists;
    return g_fake->result;
}
template <class List, class Info>
void FakeClearList(List* list, char* Info::*text) {
    for (int i = 0; i < list->m_count; ++i) {
        delete[] (list->m_items[i]->*text);
        delete list->m_items[i];
    }
    delete[] list->m_items;
    *list = List{};
    --g_fake->liveLists;
}

inline int FakeGetFileList(void*, QVUpdaterFileList* list) {
    return FakeGetList(list, g_fake->files, &QVUpdaterFileInfo::m_path);
}
inline int FakeClearFileList(void*, QVUpdaterFileList* list) {
    FakeClearList(list, &QVUpdaterFileInfo::m_path);
    ++g_fake->clears;
    return 0;
}
inline int FakeGetPeerList(void*, QVUpdaterPeerList* list) {
    return FakeGetList(list, g_fake->peers, &QVUpdaterPeerInfo::m_address);
}
inline int FakeClearPeerList(void*, QVUpdaterPeerList* list) {
    FakeClearList(list, &QVUpdaterPeerInfo::m_address);
    return 0;
}
inline const char* FakeErrorLog(void*) { return "peer list broke"; }
inline const char* FakeErrorFile(void*) { return "Data/pak01.dat"; }

// Puts the fake's list and error functions into the binding's table.
inline void BindFakeUpdater(FakeUpdater& fake) {
    g_fake = &fake;
    ResetUpdaterBindings();
    UpdaterFunctionTable& t = UpdaterFunctions();
    t.getFileList = FakeGetFileList;
    t.clearFileList = FakeClearFileList;
    t.getPeerList = FakeGetPeerList;
    t.clearPeerList = FakeClearPeerList;
    t.getErrorLog = FakeErrorLog;
    t.getErrorFileName = FakeErrorFile;
}

}  // namespace qv::dialogs::testing::fake_updater
