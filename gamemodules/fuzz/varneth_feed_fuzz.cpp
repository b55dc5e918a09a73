// The first game's channel feed: what the update server sends over a run's channels (its
// announcement, counts, files with their gzip data and versions, trailers), read by the channel
// client in the order the module runs the channels, with the program's default settings. The
// received files are decompressed into a game folder of the input's own.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gamemodules/varnethint/channel_feed.h"
#include "platform/files.h"
#include "tests/support/fuzz_peer.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::varnethint;
    qvtest::TempDir game;
    ChannelSettings settings;
    settings.port = qvtest::FuzzPeer::Port();
    VarnethIntDownloadInfo info{};
    std::atomic<bool> abort{false};
    ChannelFeedClient client(qv::Folder::OpenHoldingOwnLinks(game.path().string()), settings, {}, info, abort);
    qvtest::FuzzPeer server(data, size, qvtest::FuzzPeer::Pace::kWhole);
    if (client.Connect("127.0.0.1")) {
        ChannelRecord records[4];
        ChannelSession session;
        client.ExchangeChannels(records, session, nullptr);
    }
    server.End();
    client.Close();
    return 0;
}
