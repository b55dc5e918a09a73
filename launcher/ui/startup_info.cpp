/*
 * Asks the update server for the launcher's or the game's start-up data over one session and
 * stores the answers in ServerInfo. FetchServerInfo connects, runs a fixed chain of requests
 * through Fetcher and disconnects; the first failure ends the chain with the session already
 * closed. LoadServerInfo wraps it with log lines and error display, and may fetch a second time
 * under a converted game id. Later requests depend on values stored by earlier ones, so the order
 * of the chain matters.
 */
#include "launcher/ui/startup_info.h"

#include "net/update_client_results.h"
#include "net/update_server_session.h"

namespace qv::launcher {
namespace {

constexpr int kInfo = 1;      // "QVInfo"
constexpr int kLauncher = 3;  // "QVLauncher"

// A text missing from the answer becomes empty, so it replaces an older value instead of leaving
// it in place.
std::string Text(const ResultText& t) { return t.value_or(std::string()); }
// Keeps the bit pattern: 0xFFFFFFFF from the server is stored as -1.
int32_t Num(std::uint32_t v) { return static_cast<int32_t>(v); }

// Lives for one FetchServerInfo call and holds only references. It never connects; it disconnects
// only when a request fails, and the closing disconnect after a full chain is left to
// FetchServerInfo.
class Fetcher {
public:
    Fetcher(UpdateServerSession& session, const LauncherCommandLine& cmd, ServerInfo& info,
            const StartupServices& services)
        : m_session(session), m_cmd(cmd), m_info(info), m_s(services) {}

    void Log(const std::string& text, int kind = 0) const {
        if (m_s.log) m_s.log(text, kind);
    }
    // Takes extra by value because the session's own details are appended to it. It has to run
    // before Disconnect, which empties them.
    void Fail(int category, int code, const std::string& detail, std::string extra) const {
        m_session.AppendErrorDetail(extra);
        if (m_s.setError) m_s.setError(category, code, detail, extra);
    }

    // Runs one request: create, ask, on failure record and disconnect.
    template <class Record, class Ask, class Store>
    bool Request(const char* detail, const std::string& extra, Ask ask, Store store) {
        // The record is given back through Release on both paths, never deleted directly, so a
        // store callback must copy what it wants to keep.
        Record* record = new Record();
        const int result = ask(record);
        if (result != 0) {
            Fail(kInfo, result, detail, extra);
            record->Release();
            m_session.Disconnect();
            return false;
        }
        // A store can refuse a well-received answer. Nothing is recorded here in that case, since
        // the store reports its own error; the session is closed just as after a failed request.
        const bool ok = store(*record);
        record->Release();
        if (!ok) m_session.Disconnect();
        return ok;
    }

    // A text that doesn't parse is only logged, so it never fails the request that brought it.
    void Parse(int kind, const std::string& text, const char* label) {
        if (!m_s.parseGameInfo) return;
        std::string errorText;
        const int code = m_s.parseGameInfo(kind, text, errorText);
        // Code 3 is accepted in silence for the level text alone; for the other kinds it is logged
        // like the rest.
        if (code == 0 || (kind == kGameLevelUpdate && code == 3)) return;
        Log(std::string(label) + " error = " + std::to_string(code) + ", desc = " + errorText, 2);
    }

    // Runs first in both chains. The UpdateMethodCode stored here is what LevelCheck tests at the
    // end of the game chain.
    bool GameLaunch(const std::string& key) {
        return Request<GameInfo_LaunchResult>(
            "GGL", key, [&](auto* r) { return m_session.RequestGameInfo_Launch(r, key); },
            [&](GameInfo_LaunchResult& r) {
                m_info.GameName = Text(r.mGameName);
                m_info.ExeFileName = Text(r.mExeFileName);
                m_info.ExeArgument = Text(r.mExeArgument);
                m_info.UpdateServerAddress2 = Text(r.mUpdateServerAddress2);
                m_info.AutoUpdateFlag = Num(r.mAutoUpdateFlag);
                m_info.AutoExeFlag = Num(r.mAutoExeFlag);
                m_info.AutoSeparateUpdateFlag = Num(r.mAutoSeparateUpdateFlag);
                m_info.AutoInstallFlag = Num(r.mAutoInstallFlag);
                m_info.UpdateMethodCode = Num(r.mUpdateMethodCode);
                m_info.AutoExitFlag = Num(r.mAutoExitFlag);
                m_info.HideFlag = Num(r.mHideFlag);
                Log("GameName : " + m_info.GameName);
                Log("ExeFileName : " + m_info.ExeFileName);
                Log("ExeArgument : " + m_info.ExeArgument);
                Log("UpdateServerAddress2 : " + m_info.UpdateServerAddress2);
                Log("AutoUpdateFlag : " + std::to_string(m_info.AutoUpdateFlag));
                Log("AutoExeFlag : " + std::to_string(m_info.AutoExeFlag));
                Log("AutoSeparateUpdateFlag : " + std::to_string(m_info.AutoSeparateUpdateFlag));
                Log("AutoInstallFlag : " + std::to_string(m_info.AutoInstallFlag));
                Log("UpdateMethodCode : " + std::to_string(m_info.UpdateMethodCode));
                Log("AutoExitFlag : " + std::to_string(m_info.AutoExitFlag));
                Log("HideFlag : " + std::to_string(m_info.HideFlag));
                return true;
            });
    }

    bool Display(const std::string& key) {
        const auto company = static_cast<std::uint32_t>(m_cmd.CompanyID);
        // The error text names both values asked for: key "abc" with company 7 is recorded as
        // "abc_7".
        return Request<ServiceInfo_DisplayResult>(
            "GSID", key + "_" + std::to_string(m_cmd.CompanyID),
            [&](auto* r) { return m_session.RequestServiceInfo_Display(r, key, company); },
            [&](ServiceInfo_DisplayResult& r) {
                m_info.SkinName = Text(r.mSkinName);
                m_info.PostPageUrl = Text(r.mPostPageUrl);
                m_info.FullDownloadUrl = Text(r.mFullDownloadUrl);
                m_info.FullDownloadSize = Text(r.mFullDownloadSize);
                m_info.FullDownloadVersion = Text(r.mFullDownloadVersion);
                m_info.FullDownloadType = Num(r.mFullDownloadType);
                Log("SkinName : " + m_info.SkinName);
                Log("FullDownloadUrl : " + m_info.FullDownloadUrl);
                Log("PostPageUrl : " + m_info.PostPageUrl);
                Log("FullDownloadSize : " + m_info.FullDownloadSize);
                Log("FullDownloadVersion : " + m_info.FullDownloadVersion);
                Log("FullDownloadType : " + std::to_string(m_info.FullDownloadType));
                Parse(kPostPageUrl, m_info.PostPageUrl, "INFO_POST_PAGE_URL");
                return true;
            });
    }

    // Part of the launcher's chain only. It asks by company number and takes no key, so the error
    // text is that number.
    bool Company() {
        const auto company = static_cast<std::uint32_t>(m_cmd.CompanyID);
        return Request<CompanyInfoResult>(
            "GCI", std::to_string(m_cmd.CompanyID), [&](auto* r) { return m_session.RequestCompanyInfo(r, company); },
            [&](CompanyInfoResult& r) {
                m_info.LicenseVer = Num(r.mLicenseVersion);
                m_info.CompanyName = Text(r.mCompanyName);
                Log("LicenseVer : " + std::to_string(m_info.LicenseVer));
                return true;
            });
    }

    bool Update(const std::string& key) {
        return Request<GameInfo_UpdateResult>(
            "GGU", key, [&](auto* r) { return m_session.RequestGameInfo_Update(r, key); },
            [&](GameInfo_UpdateResult& r) {
                m_info.RepositoryUrl = Text(r.mRepositoryServerAddress);
                m_info.TrackerUrl = Text(r.mTrackerAddress);
                Log("RepositoryUrl : " + m_info.RepositoryUrl);
                Log("TrackerUrl : " + m_info.TrackerUrl);
                return true;
            });
    }

    bool ExeEnable(const std::string& key) {
        return Request<GameInfo_ExeEnableResult>(
            "GGE", key, [&](auto* r) { return m_session.RequestGameInfo_ExeEnable(r, key); },
            [&](GameInfo_ExeEnableResult& r) {
                // The flag is only stored: a game that may not be run doesn't stop the fetch here.
                m_info.ExeEnableFlag = Num(r.mExeEnableFlag);
                Log("ExeEnableFlag : " + std::to_string(m_info.ExeEnableFlag));
                return true;
            });
    }

    bool Release(const std::string& key) {
        return Request<VersionInfo_ReleaseResult>(
            "GVR", key, [&](auto* r) { return m_session.RequestVersionInfo_Release(r, key); },
            [&](VersionInfo_ReleaseResult& r) {
                // None of these values is checked, so whatever the server sends lets the chain go
                // on.
                m_info.GlobalVersion = Num(r.mGlobalVersion);
                m_info.P2PEnableFlag = Num(r.mP2PEnableFlag);
                m_info.P2PPeerCount = Num(r.mP2PPeerCount);
                Log("globalVer: " + std::to_string(m_info.GlobalVersion));
                Log("p2pEnableFlag: " + std::to_string(m_info.P2PEnableFlag));
                Log("p2pPeerCount: " + std::to_string(m_info.P2PPeerCount));
                return true;
            });
    }

    bool Language(const std::string& key) {
        return Request<GameInfo_LanguageResult>(
            "GGA", key, [&](auto* r) { return m_session.RequestGameInfo_Language(r, key); },
            [&](GameInfo_LanguageResult& r) {
                m_info.GameLanguageArgument = Text(r.mGameLanguageArgument);
                m_info.GameLanguagePak = Text(r.mGameLanguagePak);
                Log("GameLanguageArgument = " + m_info.GameLanguageArgument);
                Log("GameLanguagePak = " + m_info.GameLanguagePak);
                // With the core services this also fills the convert values in ServerInfo, which
                // LoadServerInfo looks at once the fetch is over.
                Parse(kGameLanguageArgument, m_info.GameLanguageArgument, "INFO_LANG_ARGUMENT");
                Parse(kGameLanguagePak, m_info.GameLanguagePak, "INFO_LANG_PAK");
                return true;
            });
    }

    bool LevelUpdate(const std::string& key) {
        return Request<GameInfo_LevelUpdateResult>(
            "GGV", key, [&](auto* r) { return m_session.RequestGameInfo_LevelUpdate(r, key); },
            [&](GameInfo_LevelUpdateResult& r) {
                m_info.GameLevelUpdate = Text(r.mGameLevelUpdate);
                Log("GameLevelUpdate = " + m_info.GameLevelUpdate);
                Parse(kGameLevelUpdate, m_info.GameLevelUpdate, "INFO_LEVEL_UPDATE");
                // Has to follow Parse, because with the core services the level option is read
                // from the text just parsed. The result becomes that of the whole request, so a
                // failed check also closes the session.
                return LevelCheck();
            });
    }

    // Levels need the updater library (method 6). An error left pending by someone else is
    // not the level count's: it is cleared first, so only the count's own failure stops.
    bool LevelCheck() {
        // With the option off, or no callback to ask, nothing is counted and the update method
        // doesn't matter.
        if (!m_s.levelOptionOn || !m_s.levelOptionOn()) return true;
        if (m_info.UpdateMethodCode != 6) {
            // Sets the error directly and not through Fail: this isn't a failure of the session,
            // so its details don't belong in the text.
            if (m_s.setError)
                m_s.setError(kLauncher, 25, "UMC", std::to_string(m_info.UpdateMethodCode));
            return false;
        }
        if (m_s.clearError) m_s.clearError();
        // Without a callback the count is -1, which fails the check below.
        const int count = m_s.totalLevelCount ? m_s.totalLevelCount() : -1;
        if (m_s.errorPending && m_s.errorPending()) {
            if (m_s.showError) m_s.showError();
            return false;
        }
        // Only -1 means failure; a count of 0 passes.
        return count != -1;
    }

private:
    UpdateServerSession& m_session;
    const LauncherCommandLine& m_cmd;
    ServerInfo& m_info;
    const StartupServices& m_s;
};

}  // namespace

bool FetchServerInfo(UpdateServerSession& session, int kind, const LauncherCommandLine& cmd, ServerInfo& info,
                     const StartupServices& services) {
    if (kind != 0 && kind != 1) return false;
    // The launcher and the game are looked up by the same requests, and the id sent as key decides
    // whose data comes back.
    const std::string key = kind == 0 ? cmd.LauncherID : cmd.GameID;
    Fetcher f(session, cmd, info, services);
    // A failed connect leaves nothing to close, so this path returns without a disconnect.
    const int connected = session.Connect();
    if (connected != 0) {
        f.Fail(kInfo, connected, "NIC", session.GetServerAddress());
        return false;
    }
    bool ok = false;
    // The && stops at the first failure. That matters beyond speed: the failed request has already
    // disconnected, so no other may follow on this session.
    if (kind == 0) {
        ok = f.GameLaunch(key) && f.Display(key) && f.Company();
    } else {
        ok = f.GameLaunch(key) && f.Display(key) && f.Update(key) && f.ExeEnable(key) && f.Release(key) &&
             f.Language(key) && f.LevelUpdate(key);
    }
    // No disconnect here, as the failing request has done it.
    if (!ok) return false;
    // Details are read before the disconnect, which empties them.
    std::string extra = session.GetServerAddress();
    session.AppendErrorDetail(extra);
    const int disconnected = session.Disconnect();
    // A failed disconnect fails the whole fetch, although info is filled by then. The error is set
    // directly because extra already holds the session's details; Fail would append to it again.
    if (disconnected != 0) {
        if (services.setError) services.setError(kInfo, disconnected, "NID", extra);
        return false;
    }
    return true;
}

// cmd isn't const because a redirect replaces its GameID. Every failed fetch is also shown to the
// user here, so callers needn't show it; an unknown kind returns false with nothing shown or
// logged.
bool LoadServerInfo(UpdateServerSession& session, int kind, LauncherCommandLine& cmd, ServerInfo& info,
                    const StartupServices& services) {
    auto log = [&](const std::string& text) {
        if (services.log) services.log(text, 1);
    };
    auto show = [&] {
        if (services.showError) services.showError();
    };
    if (kind == 0) log("--------Self Update Info--------------");
    else if (kind == 1) log("--------Game Update Info--------------");
    else return false;
    if (!FetchServerInfo(session, kind, cmd, info, services)) {
        show();
        return false;
    }
    log("-------------------------------------");
    // Only a game fetch can redirect, and only with both an id and the flag at exactly 1. The test
    // isn't repeated after the second fetch, so one redirect is followed and a chain of them is
    // not.
    if (kind == 1 && !info.ConvertGameId.empty() && info.ConvertRedirect == 1) {
        // The convert id becomes the game id for the rest of the run: a plain name that
        // fits the field, or start-up ends.
        if (!IsPlainName(info.ConvertGameId)) {
            // The rejected id is cut to 63 bytes for the error record, however long the server's
            // text was.
            if (services.setError) services.setError(kLauncher, 3, "CGI", info.ConvertGameId.substr(0, 63));
            show();
            return false;
        }
        // Set before the second fetch, which takes its key from here. It stays changed even if
        // that fetch fails.
        cmd.GameID = info.ConvertGameId;
        log("--------Convert Game Update Info--------------");
        // Fills the same info again, so the converted game's answers replace those of the first
        // fetch.
        if (!FetchServerInfo(session, 1, cmd, info, services)) {
            show();
            return false;
        }
        log("-------------------------------------");
    }
    return true;
}

}  // namespace qv::launcher
