// The demo game of the qvlcore end-to-end tests, as its installer leaves it.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"

namespace qvtest {

// Publishes three releases of the demo game (files files) into nginx's repository, then lays
// down release 1 in folder with the stand-in game program as "DemoGame.bin". Empty when all
// went well, else what failed.
inline std::string PublishDemoAtRelease1(NginxFixture& nginx, uint32_t files, const std::filesystem::path& folder,
                                         SampleGameOptions& options, PublishedSampleGame& published) {
    options.gameId = "DemoGame";
    options.releases = 3;
    options.files = files;
    options.publishArgs = {"--repository-address", nginx.url("repository")};
    published = PublishSampleGame(options, nginx.root());
    if (!published.ok()) return "qvpublish failed: " + published.run.out + published.run.err;
    const std::string installed = InstallSampleRelease1(options, published, folder);
    if (!installed.empty()) return installed;
    std::filesystem::copy_file(binPath("qvlcore_fake_game"), folder / "DemoGame.bin");
    return "";
}

}  // namespace qvtest
