// Scaffolding for session tests: content folders turned into torrents by mktorrent, and
// helpers that list a torrent with a save folder and a web seed, or start it and wait
// until it is ready.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/download_scheduler.h"
#include "p2p/metainfo.h"
#include "p2p/p2p_session.h"
#include "p2p/torrent.h"
#include "tests/support/test_support.h"

namespace qvtest {

// A block of a piece asked for (stored or requested for upload) and the code it must get.
struct BlockRangeCase {
    const char* what;
    int32_t index, begin, length;
    int rc;
};

struct SeedFile {
    std::string path;  // inside the torrent folder
    std::string data;
};

// Writes the files under dir/name and makes dir/name.torrent of them with mktorrent
// (2^pieceBits-byte pieces). Returns the torrent's path, empty on failure.
inline std::string MakeTorrent(const std::filesystem::path& dir, const std::string& name,
                               const std::vector<SeedFile>& files, int pieceBits = 15) {
    for (const auto& f : files) {
        writeFile(dir / name / f.path, f.data);
    }
    std::string out = (dir / (name + ".torrent")).string();
    auto made = runCommand({"mktorrent", "-l", std::to_string(pieceBits), "-o", out, (dir / name).string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return made.exitCode == 0 ? out : std::string();
}

// The torrent's files with their place in its byte stream, as our reader sees them.
inline qv::TorrentMetainfo ReadInfo(const std::string& torrentPath) {
    qv::TorrentMetainfo info;
    EXPECT_EQ(qv::ReadTorrentMetainfo(torrentPath.c_str(), info), 0);
    return info;
}

// Adds the torrent to the session with a save folder and a web seed; null on failure.
inline qv::Torrent* AddSeeded(qv::P2PSession& session, const std::string& torrentPath,
                              const std::filesystem::path& save, const std::string& seedUrl) {
    int rc = -1;
    qv::Torrent* torrent = session.AddTorrent(torrentPath.c_str(), &rc);
    EXPECT_EQ(rc, 0);
    if (torrent == nullptr) return nullptr;
    EXPECT_EQ(torrent->SetSavePath(save.c_str()), 0);
    if (!seedUrl.empty()) {
        EXPECT_EQ(torrent->SetWebSeedUrl(seedUrl.c_str()), 0);
    }
    return torrent;
}

// Lists the torrent with its save folder, starts it and waits until what is on disk has
// been checked. *torrent is set to what the listing gave, null included, so a fixture's
// tear-down sees it whichever step failed. Call under ASSERT_NO_FATAL_FAILURE.
inline void AddReady(qv::P2PSession& session, const std::string& torrentPath,
                     const std::filesystem::path& save, qv::Torrent** torrent) {
    *torrent = session.AddTorrent(torrentPath.c_str());
    qv::Torrent* const listed = *torrent;
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->SetSavePath(save.c_str()), 0);
    ASSERT_EQ(listed->Start(), 0);
    ASSERT_TRUE(waitFor([&] { return listed->IsReady(); }));
}

// Removes every torrent it is given from the session at the end of a test.
class Listed {
public:
    explicit Listed(qv::P2PSession& session) : m_session(session) {}
    ~Listed() {
        for (qv::Torrent* t : m_torrents) m_session.RemoveTorrent(t);
    }
    qv::Torrent* Add(qv::Torrent* t) {
        if (t != nullptr) m_torrents.push_back(t);
        return t;
    }

private:
    qv::P2PSession& m_session;
    std::vector<qv::Torrent*> m_torrents;
};

}  // namespace qvtest
