// What the check phase needs of the update server: one connection round with up to three
// requests. The updater owns one link per handle; the production link drives the
// update-server client of net/ (update_server_link_net.cpp), and tests may hand in their own.
//
// All calls run on the updater's worker thread, one at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qv {

// The fields of an answer the check phase reads. resultCode is the server's own code;
// the other fields are meaningful only when it is 0.
// The server's result code that asks the client to come back later.
inline constexpr int kServerAnswerBusy = 2;

struct GameInfoAnswer {
    int resultCode = 0;
    std::optional<std::string> repositoryAddress;
    std::optional<std::string> trackerAddress;
};

struct VersionAnswer {
    int resultCode = 0;
    int p2pFlag = 0;
    int peerCount = 0;
    int version = 0;  // global version (release) or forward version
    int index = 0;    // download file index; always 0 for a forward answer
    int mode = 0;
    int sequentialThreshold = 0;
    int directThreshold = 0;
    std::optional<std::string> fileInfoHash;
};

class UpdateServerLink {
public:
    virtual ~UpdateServerLink() = default;

    // Client result codes: 0 success, 1 bad argument, 2 no memory, 3 no client, 4 time-out,
    // 5 not connected, 6 not sent, 7 unusable answer, 8 name not resolved.
    virtual int Connect(const std::string& address) = 0;
    virtual int Disconnect() = 0;
    virtual int RequestGameInfo(const std::string& gameId, GameInfoAnswer& answer) = 0;
    virtual int RequestReleaseVersion(const std::string& gameId, VersionAnswer& answer) = 0;
    virtual int RequestForwardVersion(const std::string& gameId, VersionAnswer& answer) = 0;

    // The client's last resolver error ("R%x") and the addresses it tried ("%08x" each,
    // newest first), as the failure details show them.
    virtual std::string ErrorText() const = 0;
    virtual std::string TriedAddresses() const = 0;

    // Asked from another thread: make a wait in progress give up soon. Links that cannot
    // be interrupted ignore it.
    virtual void Interrupt() {}
    // Called before a phase starts: waits run their full time-out again.
    virtual void Rearm() {}
};

// The production link over the update-server client, or null when the client cannot be
// created (createResult then holds its code: 2 no memory, other values start-up failures).
std::unique_ptr<UpdateServerLink> MakeUpdateServerLink(int& createResult);

}  // namespace qv
