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

inline int FakeGetFileList(void*, QVUpdaterFileList* list) {
    if (g_fake->result != 0 && g_fake->result != 6) return g_fake->result;
    list->m_count = int32_t(g_fake->files.size());
    list->m_items = list->m_count ? new QVUpdaterFileInfo*[g_fake->files.size()] : nullptr;
    for (std::size_t i = 0; i < g_fake->files.size(); ++i) {
        list->m_items[i] = new QVUpdaterFileInfo(g_fake->files[i]);
        list->m_items[i]->m_path = Copy(g_fake->files[i].m_path);
    }
    ++g_fake->liveLists;
    return g_fake->result;
}
inline int FakeClearFileList(void*, QVUpdaterFileList* list) {
    for (int i = 0; i < list->m_count; ++i) {
        delete[] list->m_items[i]->m_path;
        delete list->m_items[i];
    }
    delete[] list->m_items;
    *list = QVUpdaterFileList{};
    ++g_fake->clears;
    --g_fake->liveLists;
    return 0;
}
inline int FakeGetPeerList(void*, QVUpdaterPeerList* list) {
    if (g_fake->result != 0 && g_fake->result != 6) return g_fake->result;
    list->m_count = int32_t(g_fake->peers.size());
    list->m_items = list->m_count ? new QVUpdaterPeerInfo*[g_fake->peers.size()] : nullptr;
    for (std::size_t i = 0; i < g_fake->peers.size(); ++i) {
        list->m_items[i] = new QVUpdaterPeerInfo(g_fake->peers[i]);
        list->m_items[i]->m_address = Copy(g_fake->peers[i].m_address);
    }
    ++g_fake->liveLists;
    return g_fake->result;
}
inline int FakeClearPeerList(void*, QVUpdaterPeerList* list) {
    for (int i = 0; i < list->m_count; ++i) {
        delete[] list->m_items[i]->m_address;
        delete list->m_items[i];
    }
    delete[] list->m_items;
    *list = QVUpdaterPeerList{};
    --g_fake->liveLists;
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
