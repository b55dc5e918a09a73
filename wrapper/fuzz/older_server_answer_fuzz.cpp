// Answers of the older update server (update-method code 5) read by the wrapper's own query
// client: frames (a 16-bit length, the kind, the result, the message of the game's or the
// version's information), one after each request the check run sends, with the program's
// default limits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/support/fuzz_peer.h"
#include "wrapper/game_info_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::wrapper;
    qvtest::FuzzPeer server(data, size, qvtest::FuzzPeer::Pace::kAnswerEachFrame);
    const std::atomic<int> stop{0};
    if (GetGameInfo::Open("127.0.0.1", qvtest::FuzzPeer::Port(), &stop, QueryLimits{}) != kQueryOk) {
        return 0;
    }
    // The check run asks for the game's information, then, on its answer, for the version's.
    auto game = std::make_shared<GameInfoResult>();
    game->m_gameId = "Varneth";
    if (GetGameInfo::RequestGameInfo(game) == kQueryOk) {
        auto version = std::make_shared<VersionInfoResult>();
        version->m_gameId = "Varneth";
        GetGameInfo::RequestVersionInfo(version);
    }
    server.End();
    GetGameInfo::Close();
    return 0;
}
