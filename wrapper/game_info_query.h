// GetGameInfo: the wrapper's client of the older update-server protocol. The check run of
// update-method code 5 opens it, asks for the game information and the version information
// one request at a time, and closes it. A request is synchronous for its caller: the worker
// sends a frame and waits while the socket's event thread decodes the answer into the
// pending result record and publishes it through the state.
//
// Frames: a request is [u16 total length][u16 type][message], an answer is [u16 total
// length][u16 type][i32 result][message]; the message is read only when the result is 0.
// Kinds used here: 3 (game information) and 5 (version information).
//
// One query object exists per process at a time (a second Open is refused). Every wait
// watches the caller's stop flag and ends at a configurable limit, so a stopped or
// destroyed handle never waits on a silent server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qv::wrapper {

enum WrapperMessageType : uint16_t {
    kWrapperGameInfoType = 3,
    kWrapperVersionInfoType = 5,
    kWrapperTypeCount = 7,
};

inline constexpr size_t kWrapperRequestHeader = 4;
inline constexpr size_t kWrapperAnswerHeader = 8;
inline constexpr size_t kWrapperEncodeBuffer = 1024;  // the request message's room
inline constexpr size_t kWrapperGameIdBytes = 50;     // the UTF-8 game id's room
inline constexpr uint16_t kWrapperDefaultPort = 27500;

// Results of Open and of the requests.
enum QueryResult : int {
    kQueryOk = 0,
    kQueryFailed = 1,        // no object, no socket, send failed, unexpected state
    kQueryNotReady = 2,      // the connection is not idle (connecting, failed or closed)
    kQueryNoRecord = 3,
    kQueryConnectTimeout = 4,
    kQueryAnswerTimeout = 5,
    kQueryBroken = 6,        // the answer did not decode, or the connection failed or closed
    kQueryTooLarge = 8,      // the request does not fit (game id over 50 bytes, or 1024 bytes)
    kQueryStopped = 9,       // the caller's stop flag was set during a wait
};

// Result record of kind 3. Texts are UTF-8, each held to the room of its original field
// (50 UTF-16 units; 100 for the two executable fields), cut only between characters.
struct GameInfoResult {
    int32_t m_result = 0;  // 0, or the server's result code
    std::string m_gameId;  // the id asked for
    std::string m_gameServerAddress;
    std::string m_repositoryServerAddress;
    std::string m_repositoryServerAddress2;
    std::string m_exeArgument;
    std::string m_exeFileName;
    std::string m_gameName;
    uint32_t m_updateMethodCode = 0;
    std::string m_directXVersion;
    std::string m_updateServerAddress2;
};

// Result record of kind 5.
struct VersionInfoResult {
    int32_t m_result = 0;
    std::string m_gameId;
    uint32_t m_exeEnableFlag = 0;
    uint32_t m_globalVersion = 0;
    uint32_t m_currentSeparateStepNo = 0;
    uint32_t m_totalSeparateCount = 0;
    uint32_t m_thresholdValue = 0;
};

struct QueryLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(60)};
    std::chrono::milliseconds answer{std::chrono::seconds(60)};
    std::chrono::milliseconds send{std::chrono::seconds(60)};
    std::chrono::milliseconds receive{std::chrono::seconds(60)};  // rest of a started frame
};

class GetGameInfo {
public:
    // Connects to host (cut at its last ':' and then at its first '/'; its first IPv4
    // address) and port and waits for the connection. 0; 1 an object exists already, the
    // name does not resolve or the connection could not start; 4 the connect limit passed;
    // 6 the connection failed; 9 stopped. Nothing stays open on failure. stopFlag may be
    // null; it must outlive the object.
    static int Open(const std::string& host, uint16_t port, const std::atomic<int>* stopFlag,
                    const QueryLimits& limits);
    // Closes and frees the connection and the object; 1 when there is none, else 0.
    static int Close();

    static int RequestGameInfo(const std::shared_ptr<GameInfoResult>& record);
    static int RequestVersionInfo(const std::shared_ptr<VersionInfoResult>& record);

    // The request frame for a game id (UTF-8): 0 with the frame in out, or 8 when the id is
    // over 50 bytes or the message does not fit its 1024 bytes.
    static int BuildRequestFrame(uint16_t type, const std::string& gameId, std::string& out);
};

}  // namespace qv::wrapper
