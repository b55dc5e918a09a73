// Result records of the update-server requests: one per request kind. The caller puts
// the request's key in ("in" fields), the client's worker thread fills in the server's
// result code and the answer's fields, and the caller reads them once the request
// function has returned.
//
// A record is shared by the caller and the client, so it is reference-counted in the
// holder convention: a new record has m_refCount 0 (one holder, its creator), every
// further holder adds one, and the Release that brings the count to -1 deletes the record
// with everything it owns. Create records with new and let Release free them; they cannot
// live on the stack.
//
// Texts are UTF-8. std::nullopt stands for "no text": the answer's text was not valid
// UTF-8 (it is cut at its first NUL first). An absent field of the answer reads as an
// empty text, never as nullopt. Number fields are unsigned 32-bit copies of the answer's.
//
// Only the reference count is touched by two threads at once; the client writes the
// answer fields before its answer state leaves "waiting", and a caller whose wait timed
// out must not read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using ResultText = std::optional<std::string>;

// The copy of a game-id key that SetGameId stores: the text up to its first NUL (an
// empty text stays an empty text, not nullopt).
inline ResultText MakeGameIdKey(std::string_view gameId)
{
    return std::string(gameId.substr(0, gameId.find('\0')));
}

template <class Record>
class SharedResult {
public:
    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 == -1)
            delete static_cast<Record*>(this);
    }
    std::int32_t RefCount() const { return m_refCount.load(std::memory_order_acquire); }

    SharedResult(const SharedResult&) = delete;
    SharedResult& operator=(const SharedResult&) = delete;

protected:
    SharedResult() = default;
    ~SharedResult() = default;

    std::atomic<std::int32_t> m_refCount{0};
};

// Frame type 0.
struct CompanyInfoResult : SharedResult<CompanyInfoResult> {
    std::uint32_t mCompanyId = 0;  // in
    std::int32_t m_resultCode = 0;
    ResultText mCompanyName;
    std::uint32_t mLicenseVersion = 0;

private:
    friend class SharedResult<CompanyInfoResult>;
    ~CompanyInfoResult() = default;
};

// Frame type 1.
struct ServiceInfo_GameListResult : SharedResult<ServiceInfo_GameListResult> {
    std::uint32_t mCompanyId = 0;  // in
    std::int32_t m_resultCode = 0;
    std::vector<std::string> mGameId;  // in the order of the answer

private:
    friend class SharedResult<ServiceInfo_GameListResult>;
    ~ServiceInfo_GameListResult() = default;
};

// Frame type 2.
struct GameInfo_LaunchResult : SharedResult<GameInfo_LaunchResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    std::uint32_t mUpdateMethodCode = 0;
    ResultText mGameName;
    ResultText mExeFileName;
    ResultText mExeArgument;
    ResultText mUpdateServerAddress2;
    std::uint32_t mAutoUpdateFlag = 0;
    std::uint32_t mAutoExeFlag = 0;
    std::uint32_t mAutoSeparateUpdateFlag = 0;
    std::uint32_t mAutoInstallFlag = 0;
    std::uint32_t mAutoExitFlag = 0;
    std::uint32_t mHideFlag = 0;

private:
    friend class SharedResult<GameInfo_LaunchResult>;
    ~GameInfo_LaunchResult() = default;
};

// Frame type 3.
struct GameInfo_UpdateResult : SharedResult<GameInfo_UpdateResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    ResultText mRepositoryServerAddress;
    ResultText mTrackerAddress;

private:
    friend class SharedResult<GameInfo_UpdateResult>;
    ~GameInfo_UpdateResult() = default;
};

// Frame type 4.
struct GameInfo_ExeEnableResult : SharedResult<GameInfo_ExeEnableResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    std::uint32_t mExeEnableFlag = 0;

private:
    friend class SharedResult<GameInfo_ExeEnableResult>;
    ~GameInfo_ExeEnableResult() = default;
};

// Frame type 5; the only record whose two keys come before the result code.
struct ServiceInfo_DisplayResult : SharedResult<ServiceInfo_DisplayResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    std::uint32_t mCompanyId = 0;  // in
    ResultText mGameId;            // in
    std::int32_t m_resultCode = 0;
    ResultText mSkinName;
    ResultText mPostPageUrl;
    ResultText mFullDownloadUrl;
    std::uint32_t mFullDownloadType = 0;
    ResultText mFullDownloadSize;
    ResultText mFullDownloadVersion;
    std::uint32_t mGameDisplayCode = 0;

private:
    friend class SharedResult<ServiceInfo_DisplayResult>;
    ~ServiceInfo_DisplayResult() = default;
};

// Frame type 6.
struct VersionInfo_ReleaseResult : SharedResult<VersionInfo_ReleaseResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    std::uint32_t mP2PEnableFlag = 0;
    std::uint32_t mP2PPeerCount = 0;
    std::uint32_t mGlobalVersion = 0;
    std::uint32_t mDownloadFileIndex = 0;
    std::uint32_t mTotalDownloadFileCount = 0;
    std::uint32_t mMultiVersionUpdateMode = 0;
    std::uint32_t mSequentialUpdateThreshold = 0;
    std::uint32_t mDirectUpdateThreshold = 0;
    ResultText mFileInfoHashValue;

private:
    friend class SharedResult<VersionInfo_ReleaseResult>;
    ~VersionInfo_ReleaseResult() = default;
};

// Frame type 7.
struct VersionInfo_ForwardResult : SharedResult<VersionInfo_ForwardResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    std::uint32_t mP2PEnableFlag = 0;
    std::uint32_t mP2PPeerCount = 0;
    std::uint32_t mForwardVersion = 0;
    std::uint32_t mForwardMultiVersionUpdateMode = 0;
    std::uint32_t mForwardSequentialUpdateThreshold = 0;
    std::uint32_t mForwardDirectUpdateThreshold = 0;
    ResultText mForwardFileInfoHashValue;

private:
    friend class SharedResult<VersionInfo_ForwardResult>;
    ~VersionInfo_ForwardResult() = default;
};

// Frame type 8.
struct GameInfo_LanguageResult : SharedResult<GameInfo_LanguageResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    ResultText mGameLanguageArgument;
    ResultText mGameLanguagePak;

private:
    friend class SharedResult<GameInfo_LanguageResult>;
    ~GameInfo_LanguageResult() = default;
};

// Frame type 9.
struct GameInfo_LevelUpdateResult : SharedResult<GameInfo_LevelUpdateResult> {
    void SetGameId(std::string_view gameId) { mGameId = MakeGameIdKey(gameId); }

    ResultText mGameId;  // in
    std::int32_t m_resultCode = 0;
    ResultText mGameLevelUpdate;

private:
    friend class SharedResult<GameInfo_LevelUpdateResult>;
    ~GameInfo_LevelUpdateResult() = default;
};

}  // namespace qv
