// qv-usquery: sends one request to an update server and prints the answer's record, for
// demos and for checking a server by hand.
//
//   qv-usquery [--timeout SECONDS] [--company N] HOST[:PORT] KIND ID
//
// KIND is one of company, gamelist, launch, update, exeenable, display, release, forward,
// language, levelupdate. ID is the company id for company and gamelist, else the game id
// (display also sends --company, 0 by default).
//
// Exit status: 0 answered with server result 0; 1 bad usage; 2 connect failed; 3 the
// request failed in the client; 4 the server answered with a non-zero result code.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/protocol/update_server_framing.h"
#include "net/update_client_context.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: qv-usquery [--timeout SECONDS] [--company N] HOST[:PORT] KIND ID\n"
                 "KIND: company gamelist launch update exeenable display release forward "
                 "language levelupdate\n");
}

// Reads a whole decimal text into value and leaves value as it was on failure, so a caller's
// default survives.
bool ParseU32(const char* text, std::uint32_t& value)
{
    // strtoull takes a leading minus and wraps the number round instead of failing, so a sign is
    // refused before it is called.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // Three ways to fail: errno is set when the number does not fit 64 bits, end stops short of
    // the terminator on text such as "12x", and the last test catches what fits 64 bits but not
    // 32, such as 4294967296.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// A server's text as it may reach a terminal: control characters (C0, DEL, and C1 as
// UTF-8 encodes them), backslashes and bytes that are no UTF-8 are printed as "\xNN", so
// no escape sequence a server sends can act on the terminal. Other UTF-8 stays readable.
std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char byte) {
        // Room for the backslash, the x, two hex digits and the terminating zero.
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", byte);
        out += code;
    };
    // The step differs by case: one byte after an ASCII character or an escaped byte, the whole
    // sequence after a valid one. Escaping a single byte and trying again at the next lets the
    // readable text after a broken sequence come through.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            // Newline and tab fall under 0x20 too, so a value cannot break its output line and
            // pass for another field. The backslash is escaped as \x5c so that a literal "\x1b" in
            // the text cannot be mistaken for an escaped byte.
            if (byte < 0x20 || byte == 0x7f || byte == '\\')
                escape(byte);
            else
                out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, 0 when there is none.
        std::size_t length = byte >= 0xc2 && byte <= 0xdf   ? 2
                             : byte >= 0xe0 && byte <= 0xef ? 3
                             : byte >= 0xf0 && byte <= 0xf4 ? 4
                                                            : 0;
        // The order matters: the length tests come first, so that substr covers the full sequence
        // and text[i + 1] exists. 0xc2 followed by 0x80 to 0x9f encodes U+0080 to U+009F, the C1
        // controls. For c2 9b the first byte is escaped here, then 9b starts no sequence and is
        // escaped on the next turn, giving \xc2\x9b.
        if (length == 0 || i + length > text.size() ||
            !IsValidUtf8(text.substr(i, length)) ||
            (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
            escape(byte);  // malformed, or a C1 control
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// The text is tested before it is dereferenced, and one that tests false is shown as "(none)".
// Printable is applied here, so the Print overloads can hand over server text as it came.
void Field(const char* name, const ResultText& text)
{
    if (text)
        std::printf("%s: %s\n", name, Printable(*text).c_str());
    else
        std::printf("%s: (none)\n", name);
}

void Field(const char* name, std::uint32_t value)
{
    std::printf("%s: %u\n", name, value);
}

// One overload per record type, chosen at compile time by the Record that Run is instantiated
// with. A new kind needs its own overload here as well as a case in RunKind.
void Print(const CompanyInfoResult& r)
{
    Field("mCompanyName", r.mCompanyName);
    Field("mLicenseVersion", r.mLicenseVersion);
}
void Print(const ServiceInfo_GameListResult& r)
{
    // The count goes first, so an empty list still prints a line, "count: 0".
    Field("count", static_cast<std::uint32_t>(r.mGameId.size()));
    for (const std::string& id : r.mGameId) Field("mGameId", id);
}
void Print(const GameInfo_LaunchResult& r)
{
    Field("mUpdateMethodCode", r.mUpdateMethodCode);
    Field("mGameName", r.mGameName);
    Field("mExeFileName", r.mExeFileName);
    Field("mExeArgument", r.mExeArgument);
    Field("mUpdateServerAddress2", r.mUpdateServerAddress2);
    Field("mAutoUpdateFlag", r.mAutoUpdateFlag);
    Field("mAutoExeFlag", r.mAutoExeFlag);
    Field("mAutoSeparateUpdateFlag", r.mAutoSeparateUpdateFlag);
    Field("mAutoInstallFlag", r.mAutoInstallFlag);
    Field("mAutoExitFlag", r.mAutoExitFlag);
    Field("mHideFlag", r.mHideFlag);
}
void Print(const GameInfo_UpdateResult& r)
{
    Field("mRepositoryServerAddress", r.mRepositoryServerAddress);
    Field("mTrackerAddress", r.mTrackerAddress);
}
void Print(const GameInfo_ExeEnableResult& r)
{
    Field("mExeEnableFlag", r.mExeEnableFlag);
}
void Print(const ServiceInfo_DisplayResult& r)
{
    Field("mSkinName", r.mSkinName);
    Field("mPostPageUrl", r.mPostPageUrl);
    Field("mFullDownloadUrl", r.mFullDownloadUrl);
    Field("mFullDownloadType", r.mFullDownloadType);
    Field("mFullDownloadSize", r.mFullDownloadSize);
    Field("mFullDownloadVersion", r.mFullDownloadVersion);
    Field("mGameDisplayCode", r.mGameDisplayCode);
}
void Print(const VersionInfo_ReleaseResult& r)
{
    Field("mP2PEnableFlag", r.mP2PEnableFlag);
    Field("mP2PPeerCount", r.mP2PPeerCount);
    Field("mGlobalVersion", r.mGlobalVersion);
    Field("mDownloadFileIndex", r.mDownloadFileIndex);
    Field("mTotalDownloadFileCount", r.mTotalDownloadFileCount);
    Field("mMultiVersionUpdateMode", r.mMultiVersionUpdateMode);
    Field("mSequentialUpdateThreshold", r.mSequentialUpdateThreshold);
    Field("mDirectUpdateThreshold", r.mDirectUpdateThreshold);
    Field("mFileInfoHashValue", r.mFileInfoHashValue);
}
void Print(const VersionInfo_ForwardResult& r)
{
    Field("mP2PEnableFlag", r.mP2PEnableFlag);
    Field("mP2PPeerCount", r.mP2PPeerCount);
    Field("mForwardVersion", r.mForwardVersion);
    Field("mForwardMultiVersionUpdateMode", r.mForwardMultiVersionUpdateMode);
    Field("mForwardSequentialUpdateThreshold", r.mForwardSequentialUpdateThreshold);
    Field("mForwardDirectUpdateThreshold", r.mForwardDirectUpdateThreshold);
    Field("mForwardFileInfoHashValue", r.mForwardFileInfoHashValue);
}
void Print(const GameInfo_LanguageResult& r)
{
    Field("mGameLanguageArgument", r.mGameLanguageArgument);
    Field("mGameLanguagePak", r.mGameLanguagePak);
}
void Print(const GameInfo_LevelUpdateResult& r)
{
    Field("mGameLevelUpdate", r.mGameLevelUpdate);
}

// Names the codes of the client functions, for the connect in Main as well as the requests in Run.
// The server's own result code is a different number and must not be looked up here.
const char* ClientResultText(int code)
{
    switch (code) {
    case 0: return "success";
    case 1: return "bad argument";
    case 2: return "out of memory or address not UTF-8";
    case 3: return "no client";
    case 4: return "time-out";
    case 5: return "not connected";
    case 6: return "request not sent";
    case 7: return "answer unusable";
    case 8: return "name not resolved";
    default: return "unknown";
    }
}

// What a request needs from the command line. The context is borrowed: Main owns it and keeps it
// alive until RunKind has returned.
struct Query {
    UpdateClientContext* context;
    std::string id;
    std::uint32_t companyId;
};

// Runs the request of one kind and prints its record. Returns the exit status.
template <class Record, class Fill, class Request>
int Run(const Query& q, Fill fill, Request request)
{
    // The record carries the request's input and its answer: fill sets the ids, then request gets
    // the same object. It is given up through Release below, not by delete, so no path may return
    // before that call.
    auto* record = new Record();
    fill(*record);
    const int client = request(q.context, record);
    std::printf("client result: %d (%s)\n", client, ClientResultText(client));
    // Stays 3 unless the client reports success; only then is m_resultCode read, and 0 or 4 chosen
    // from it.
    int status = 3;
    if (client == 0) {
        std::printf("server result: %d\n", record->m_resultCode);
        if (record->m_resultCode == 0) Print(*record);
        status = record->m_resultCode == 0 ? 0 : 4;
    }
    record->Release();
    return status;
}

// Ties each kind to its record type, the ids it sends and its client function; the three must
// match in a case.
int RunKind(int kind, const Query& q)
{
    // The generic parameter lets one lambda fill every record type that is asked for by game id
    // alone.
    auto byGame = [&q](auto& r) { r.SetGameId(q.id); };
    switch (kind) {
    case kCompanyInfoType:
        // Here the command line's ID is a company id, which Main has already parsed into
        // companyId.
        return Run<CompanyInfoResult>(
            q, [&q](auto& r) { r.mCompanyId = q.companyId; }, UpdateClientRequestCompanyInfo);
    case kServiceInfoGameListType:
        return Run<ServiceInfo_GameListResult>(
            q, [&q](auto& r) { r.mCompanyId = q.companyId; },
            UpdateClientRequestServiceInfo_GameList);
    case kGameInfoLaunchType:
        return Run<GameInfo_LaunchResult>(q, byGame, UpdateClientRequestGameInfo_Launch);
    case kGameInfoUpdateType:
        return Run<GameInfo_UpdateResult>(q, byGame, UpdateClientRequestGameInfo_Update);
    case kGameInfoExeEnableType:
        return Run<GameInfo_ExeEnableResult>(q, byGame, UpdateClientRequestGameInfo_ExeEnable);
    case kServiceInfoDisplayType:
        return Run<ServiceInfo_DisplayResult>(
            q,
            [&q](auto& r) {
                // This kind sends both ids: the game id from ID and the company id from --company.
                r.SetGameId(q.id);
                r.mCompanyId = q.companyId;
            },
            UpdateClientRequestServiceInfo_Display);
    case kVersionInfoReleaseType:
        return Run<VersionInfo_ReleaseResult>(q, byGame,
                                              UpdateClientRequestVersionInfo_Release);
    case kVersionInfoForwardType:
        return Run<VersionInfo_ForwardResult>(q, byGame,
                                              UpdateClientRequestVersionInfo_Forward);
    case kGameInfoLanguageType:
        return Run<GameInfo_LanguageResult>(q, byGame, UpdateClientRequestGameInfo_Language);
    case kGameInfoLevelUpdateType:
        return Run<GameInfo_LevelUpdateResult>(q, byGame,
                                               UpdateClientRequestGameInfo_LevelUpdate);
    // For a kind number without a case above; no request is sent, and the status is the one for
    // bad usage.
    default: return 1;
    }
}

int Main(int argc, char** argv)
{
    std::uint32_t timeout = UpdateClientContext::kDefaultTimeoutSeconds;
    std::uint32_t company = 0;
    bool companyGiven = false;
    int i = 1;
    // Options must stand before the positional arguments: the loop ends at the first argument that
    // does not begin with "--". A later option is counted as a positional argument and fails the
    // test for three.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const std::string_view opt = argv[i];
        // Both options take a value, so this one test keeps the argv[++i] reads below in range.
        if (i + 1 >= argc) {
            Usage();
            return 1;
        }
        if (opt == "--timeout") {
            // Zero is refused, and the upper bound also keeps the later cast to a signed 32-bit
            // number exact.
            if (!ParseU32(argv[++i], timeout) || timeout == 0 || timeout > 3600) {
                std::fprintf(stderr, "qv-usquery: --timeout takes 1 to 3600 seconds\n");
                return 1;
            }
        } else if (opt == "--company") {
            if (!ParseU32(argv[++i], company)) {
                std::fprintf(stderr, "qv-usquery: --company takes a number 0..4294967295\n");
                return 1;
            }
            // Kept apart from the number because 0 is a valid company id and also the default.
            companyGiven = true;
        } else {
            Usage();
            return 1;
        }
    }
    if (argc - i != 3) {
        Usage();
        return 1;
    }
    const char* address = argv[i];
    const int kind = UpdateServerKindFromName(argv[i + 1]);
    if (kind < 0) {
        std::fprintf(stderr, "qv-usquery: unknown kind '%s'\n", argv[i + 1]);
        Usage();
        return 1;
    }
    Query query{nullptr, argv[i + 2], company};
    // These two kinds take the company id as ID, so --company beside it is refused instead of one
    // silently winning. For "company 7", query.companyId becomes 7 in place of the default 0.
    if (kind == kCompanyInfoType || kind == kServiceInfoGameListType) {
        if (companyGiven || !ParseU32(argv[i + 2], query.companyId)) {
            std::fprintf(stderr, "qv-usquery: %s takes a company id 0..4294967295 as ID\n",
                         argv[i + 1]);
            return 1;
        }
    }

    UpdateClientContext context;
    // Set before the create and connect calls, which are given no timeout other than the one in
    // the context.
    context.m_timeoutSeconds = static_cast<std::int32_t>(timeout);
    query.context = &context;
    int rc = UpdateClientCreate(&context);
    if (rc != 0) {
        std::fprintf(stderr, "qv-usquery: client not created (%d)\n", rc);
        return 3;
    }
    rc = UpdateClientConnect(address, &context);
    std::printf("connect %s: %d (%s)", address, rc, ClientResultText(rc));
    // Both texts come out of the connect attempt, so they pass through Printable before they reach
    // the terminal.
    if (!context.m_triedAddresses.empty())
        std::printf(" tried %s", Printable(context.m_triedAddresses).c_str());
    if (!context.m_errorText.empty())
        std::printf(" error %s", Printable(context.m_errorText).c_str());
    std::printf("\n");
    // Stands when the connect fails; otherwise RunKind's status replaces it.
    int status = 2;
    if (rc == 0) {
        std::printf("request %s\n", UpdateServerKindName(kind));
        status = RunKind(kind, query);
    }
    // Reached after a failed connect too, so both outcomes share one clean-up: disconnect first,
    // then destroy, while the local context still exists.
    UpdateClientDisconnect(&context);
    UpdateClientDestroy(&context);
    std::fflush(stdout);
    return status;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::Main(argc, argv);
}
