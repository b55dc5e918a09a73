// The two states that open the game flow for a game that is not installed yet. The
// installer-download state (id 0) finds out whether the game is installed (then: check);
// otherwise it offers the installer: it opens the installer's web page (full-download type 1)
// or downloads the installer files (types 2 and 4) with a setup-file downloader, asking the
// user to confirm the size and whether to keep files already there. The installer-run state
// (id 1) starts the downloaded installer after the user's confirmation, through the
// configured runner command (its folder is opened when there is none), and polls once a
// second until the registry holds the game's install folder (then: check).
//
// Both run on the user-interface thread like every state; the downloader's worker runs the
// long jobs. Their outside needs beyond StateEnvironment come through InstallerEnvironment.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/setup_downloader.h"
#include "launcher/core/state_machine.h"

namespace qv {

class FullDownloadInfo;
class ProgramStarter;
class UrlOpener;
struct TorrentInstallSource;

struct InstallerEnvironment {
    FullDownloadInfo* fullDownload = nullptr;  // the display answer's installer description
    ProgramStarter* starter = nullptr;         // starts the installer
    UrlOpener* urlOpener = nullptr;            // opens the installer's web page
    // The installer runner command (argv; the installer's path is appended). Empty: the
    // installer's folder is opened instead.
    std::vector<std::string> runner;
    // The client-download dialog: true with the folder the user chose; unset: the configured
    // folder is accepted as it is.
    std::function<bool(std::string& folder)> chooseInstallFolder;
    // Makes the downloader for a full-download type (tests); unset: CreateSetupFileDownloader.
    std::function<std::unique_ptr<AbstractSetupFileDownloader>(int type, const TorrentInstallSource&)> makeDownloader;
    // When set (or without a configuration), installers go to "<this>/<GameID>" instead of
    // the configured install-file folder.
    std::string installRoot;
};

InstallerEnvironment& InstallerEnv();

std::unique_ptr<CState> MakeInstallerDownloadState(CStateMachine& machine);
std::unique_ptr<CState> MakeInstallerRunState(CStateMachine& machine);

// The error detail of a failed downloader phase ("IIP") or stop ("ISP"):
// "<tag>_<kind>_<detail code>_<address>_<file name>".
std::string InstallerErrorDetail(const char* tag, AbstractSetupFileDownloader& downloader);

// The runner command of a setting text: its blank-separated words (no shell, no quoting).
std::vector<std::string> SplitRunnerCommand(const std::string& text);

}  // namespace qv
