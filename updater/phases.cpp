// The PhaseRun itself: its installation as the patch and verify phases' body, the
// peer-to-peer session it transfers with, its life (what it owns and frees on every way
// out), its progress and the paths of the install folder's layout. The phases are in
// patch_phase.cpp and verify_phase.cpp, the repair both end with in release_repair.cpp;
// the services they share in work_area.cpp, file_changes.cpp, file_making.cpp and
// phase_torrents.cpp.
#include "updater/phases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/p2p_session.h"
#include "p2p/peer_network.h"
#include "p2p/torrent.h"
#include "updater/code_maps.h"
#include "updater/phase_trace.h"
#include "updater/result_text.h"

namespace qv {

namespace {

std::atomic<UpnpGatewaySource> g_gatewaySource{nullptr};

// The updater's bandwidth exports over the engine's session.
class EngineSession final : public PeerSession {
public:
    EngineSession() : m_session(std::make_unique<P2PSession>(Config())) {}
    void SetUploadLimit(int bytesPerSecond) override {
        m_session->SetUploadBandwidthLimit(bytesPerSecond);
    }
    void SetDownloadLimit(int bytesPerSecond) override {
        m_session->SetDownloadBandwidthLimit(bytesPerSecond);
    }
    void SetHttpDownloadLimit(int bytesPerSecond) override {
        m_session->SetHttpDownloadBandwidthLimit(bytesPerSecond);
    }
    void Stop() override { m_session->Stop(); }
    P2PSession* Session() { return m_session.get(); }

private:
    // Peers on the real wire; the network listens only when the session gets a port, and
    // that port is then mapped on the network's UPnP gateway (discovered) so that peers
    // outside reach it. Test builds name a fake gateway on loopback instead.
    static P2PSessionConfig Config() {
        P2PSessionConfig config;
        config.peerNetworkFactory = [] { return TcpPeerNetwork::Create(); };
        config.mapListenPort = true;
        if (UpnpGatewaySource source = g_gatewaySource.load()) {
            config.upnpGatewayUrl = source();
        }
        return config;
    }

    std::unique_ptr<P2PSession> m_session;
};

}  // namespace

std::string PhaseText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (needed > 0) {
        const size_t whole = static_cast<size_t>(needed);
        text.resize(std::min(whole, kPhaseTextCap) + 1);  // vsnprintf ends with a terminator
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
        if (whole > kPhaseTextCap) {
            size_t cut = kPhaseTextCap - std::strlen(kPhaseTextCut);
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
                --cut;  // never inside a UTF-8 character
            }
            text.resize(cut);
            text += kPhaseTextCut;
        }
    }
    va_end(args);
    return text;
}

int Cause(ErrorTrace& trace, int err) {
    trace.SetCause(err);
    return MapErrnoCode(err);
}

void SetUpnpGatewaySourceForTests(UpnpGatewaySource source) { g_gatewaySource.store(source); }

int InstallTransferPhases(Updater& updater) {
    try {
        updater.m_session = std::make_unique<EngineSession>();
    } catch (const std::bad_alloc&) {
        return kQVUpdaterNoMemory;
    }
    if (updater.m_http) {
        updater.m_http->SetMaxBodySize(kRepositoryBodyCap);
    }
    updater.SetPhaseFunction(PhaseKind::Patch, [](Updater& u) {
        PhaseRun run(u);
        return run.RunOnLockedFolder([&run] { return run.RunPatchPhase(); });
    });
    updater.SetPhaseFunction(PhaseKind::Verify, [](Updater& u) {
        PhaseRun run(u);
        return run.RunOnLockedFolder([&run] { return run.RunVerifyPhase(); });
    });
    return 0;
}

ManifestContext PhaseManifestContext(Updater& updater) {
    ManifestContext context;
    context.installDir = updater.m_installDir;
    while (context.installDir.size() > 1 && context.installDir.back() == '/') {
        context.installDir.pop_back();
    }
    context.gameId = updater.m_gameId;
    context.stopRequested = [&updater] { return updater.StopRequested(); };
    context.trace = &updater.m_trace;
    context.levelEnabled = updater.m_levelEnabled != 0;
    context.localLevel = updater.m_localLevel.load();
    context.levelCount = updater.m_levelCount;
    context.languages = updater.m_languages.get();
    return context;
}

namespace {

// The mode a file made here gets (0666 less the umask), read once before any worker of the
// phase makes a file: the umask can only be read by setting it.
unsigned ReadDefaultFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

}  // namespace

PhaseRun::PhaseRun(Updater& updater)
    : m_updater(updater), m_context(PhaseManifestContext(updater)), m_defaultFileMode(ReadDefaultFileMode()) {
    if (auto* engine = dynamic_cast<EngineSession*>(updater.m_session.get())) {
        m_session = engine->Session();
    }
    // The game folder is the one the phase took its lock through; a phase without the lock
    // (a check-only verify) holds it from its start when it exists (a phase may work on
    // files an earlier one fetched), else from when CreateInstallFolder makes it.
    if (updater.m_game.Valid()) {
        m_game = updater.m_game.Duplicate();
    } else if (!m_context.installDir.empty() && m_context.installDir.front() == '/') {
        m_game = OpenGameFolder(m_context.installDir);
        if (m_game.Valid()) m_game.HoldOwnLinks(kWorkAreaName);
    }
    m_context.game = &m_game;
    m_context.checkFile = [this](const std::string& sha1, const std::string& path, uint64_t size,
                                 bool wantDigest, int* status) {
        return CheckFile(sha1, path, size, wantDigest, status);
    };
    m_context.addProgress = [this](int slot, uint64_t addTotal, uint64_t addDone) {
        Progress(slot, addTotal, addDone);
    };
}

PhaseRun::~PhaseRun() { FreeAll(); }

int PhaseRun::RunOnLockedFolder(const std::function<int()>& body) { return NameRefusedLink(body()); }

int PhaseRun::NameRefusedLink(int result) {
    ErrorTrace& trace = m_updater.m_trace;
    const int cause = trace.Cause();
    if (result == kQVUpdaterOk || !m_game.Valid() ||
        (cause != ELOOP && cause != ENOTDIR && cause != EXDEV && cause != ENAMETOOLONG)) {
        return result;
    }
    // Steps name a file of the game by its manifest path ("data\\x.dat"), the others by
    // their full path.
    const std::string file = trace.FileName();
    std::string relative;
    if (!file.empty() && file.front() != '/') {
        relative = ManifestPathToRelative(file);
    } else if (!m_game.Below(file, relative)) {
        return result;
    }
    LinkRefusal why = LinkRefusal::NotOwn;
    std::string link = FindLinkOnPath(m_game, relative, &why);
    if (link.empty() && trace.m_value > 0) {
        // A file put in place from its staged copy is named by its installed path; the link
        // may stand on the staged copy's way, in the step's work folder, instead.
        link = FindLinkOnPath(m_game, PhaseText("%s/%u", kWorkAreaName, U(trace.m_value)), &why);
    }
    if (!link.empty()) {
        trace.SetFileName(link.c_str());
        trace.SetCause(ELOOP);
        static_assert(kMaxLinksOnWay == 40, "kLinkWayTooLongText says the bound");
        if (why == LinkRefusal::TooManyLinks) m_updater.SetPhaseMessage(kLinkWayTooLongText);
    }
    return result;
}

bool PhaseRun::Checked() const {
    return m_updater.m_repositoryAddress.has_value() && !m_updater.m_repositoryAddress->empty() &&
           m_updater.m_serverVersion.load() > 0 && m_session != nullptr;
}

void PhaseRun::Progress(int slot, uint64_t addTotal, uint64_t addDone) {
    m_updater.UpdateProgress([&](UpdaterProgress& p) {
        p.AddTotal(slot, addTotal);
        p.AddDone(slot, addDone);
    });
}

void PhaseRun::Progress(const std::function<void(UpdaterProgress&)>& fn) {
    m_updater.UpdateProgress(fn);
}

std::string PhaseRun::InstalledPath(const std::string& manifestPath) const {
    return m_context.installDir + "/" + ManifestPathToRelative(manifestPath);
}

ReadOpen PhaseRun::OpenForReading(const std::string& path) const {
    const std::string below = BelowGame(path);
    if (below.empty()) {
        errno = EINVAL;
        return ReadOpen{AtName::Failed, -1, EINVAL};
    }
    ReadOpen opened = OpenPlainFileIn(m_game, below);
    if (opened.at == AtName::Plain && InWorkArea(below) && KeepIfOwnFile(opened.fd) < 0) {
        opened = ReadOpen{AtName::Damaged, -1, errno};
    }
    return opened;
}

bool PhaseRun::InWorkArea(const std::string& below) {
    const std::string_view area = kWorkAreaName;
    return below.size() > area.size() && below.compare(0, area.size(), area) == 0 && below[area.size()] == '/';
}

int PhaseRun::ClearWorkWay(ErrorTrace& trace, const std::string& path, WorkEntry entry) const {
    const std::string below = BelowGame(path);
    if (!InWorkArea(below)) return 0;
    std::string where;
    if (ClearWorkWayIn(m_game, below, entry, &where)) return 0;
    const int err = errno;
    trace.SetDetail("C%d_%u", Cause(trace, err), U(trace.m_value));
    trace.SetFileName(where.empty() ? path.c_str() : where.c_str());
    return kQVUpdaterCreateFailed;
}

bool PhaseRun::ThereBelowGame(const std::string& path) const {
    const std::string below = BelowGame(path);
    struct stat st{};
    return !below.empty() && StatIn(m_game, below, st) && !S_ISLNK(st.st_mode);
}

std::string PhaseRun::BelowGame(const std::string& path) const {
    std::string relative;
    return m_game.Valid() && m_game.Below(path, relative) ? relative : std::string();
}

std::string PhaseRun::VersionFolder(int version) const {
    return PhaseText("%s/%s/%u", m_context.installDir.c_str(), kWorkAreaName, U(version));
}

std::string PhaseRun::LocalManifestTwin(int version) const {
    return PhaseText("%s/FileInfoMap_%s_%u.dat", VersionFolder(version).c_str(),
               m_context.gameId.c_str(), U(version));
}

std::string PhaseRun::RepositoryVersion(int version) const {
    const std::string repository = m_updater.m_repositoryAddress.value_or(std::string());
    return PhaseText("%s/%s/%u", repository.c_str(), m_context.gameId.c_str(), U(version));
}


void PhaseRun::FreeAll() {
    m_updater.ClearTransferActive();
    for (auto& step : m_steps) {
        ReleaseStepTorrents(*step);
    }
    m_steps.clear();
    if (m_releaseStep) {
        ReleaseStepTorrents(*m_releaseStep);
        m_releaseStep.reset();
    }
    for (auto it = m_manifests.rbegin(); it != m_manifests.rend(); ++it) {
        (*it)->Clear();
        (*it)->Close();
    }
    m_manifests.clear();
}

}  // namespace qv
