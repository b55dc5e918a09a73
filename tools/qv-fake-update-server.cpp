// qv-fake-update-server: the test fixture's fake update server as a program, for demos
// and for trying qv-usquery or the launcher by hand. It serves until SIGINT or SIGTERM.
//
//   qv-fake-update-server [--listen ADDRESS[:PORT]] [--port-file FILE] [--config FILE]
//                         [--set KIND.FIELD=VALUE]... [--result KIND=CODE]...
//                         [--behaviour KIND=BEHAVIOUR]...
//
// ADDRESS defaults to 127.0.0.1, PORT to 0 (a free port; printed, and written to the port
// file once listening). The config file holds one section per request kind:
//
//   # the launch answer
//   [launch]
//   # the answer's result code, and answer, silence, disconnect, short or garbage
//   result = 0
//   behaviour = answer
//   delay_ms = 0
//   # any field of the kind's answer message, by its name
//   mGameName = Demo Game
//   [gamelist]
//   # a repeated field takes one value per line
//   mGameId = first
//   mGameId = second
//
// Lines starting with # or ; are comments; values are taken whole (URLs and XML texts may
// hold either character). Kinds without a section get an empty answer with result 0.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/protocol/update_server_framing.h"
#include "tests/support/fake_update_server.h"

namespace qv {
namespace {

using qvtest::FakeUpdateServer;

struct KindSetup {
    std::unique_ptr<google::protobuf::Message> answer;
    FakeUpdateServer::Reply reply;
};

std::string Trim(std::string_view text)
{
    const size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const size_t e = text.find_last_not_of(" \t\r");
    return std::string(text.substr(b, e - b + 1));
}

bool ParseNumber(const std::string& text, long long min, long long max, long long& out)
{
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

class Setup {
public:
    KindSetup& Kind(int kind)
    {
        KindSetup& k = m_kinds[kind];
        if (!k.answer) k.answer = NewUpdateServerAnswer(kind);
        return k;
    }

    // One "name = value" of a kind's section; false with a message in error.
    bool Apply(int kind, const std::string& name, const std::string& value, std::string& error)
    {
        KindSetup& k = Kind(kind);
        long long number = 0;
        if (name == "result") {
            if (!ParseNumber(value, INT32_MIN, INT32_MAX, number)) {
                error = "result takes a signed 32-bit number";
                return false;
            }
            k.reply.resultCode = static_cast<std::int32_t>(number);
            return true;
        }
        if (name == "delay_ms") {
            if (!ParseNumber(value, 0, 3'600'000, number)) {
                error = "delay_ms takes 0 to 3600000";
                return false;
            }
            k.reply.delay = std::chrono::milliseconds(number);
            return true;
        }
        if (name == "behaviour") {
            static const std::map<std::string, FakeUpdateServer::Behaviour> behaviours = {
                {"answer", FakeUpdateServer::Behaviour::Answer},
                {"silence", FakeUpdateServer::Behaviour::Silence},
                {"disconnect", FakeUpdateServer::Behaviour::Disconnect},
                {"short", FakeUpdateServer::Behaviour::ShortFrame},
                {"garbage", FakeUpdateServer::Behaviour::Garbage},
            };
            auto it = behaviours.find(value);
            if (it == behaviours.end()) {
                error = "behaviour is answer, silence, disconnect, short or garbage";
                return false;
            }
            k.reply.behaviour = it->second;
            return true;
        }
        const auto* field = k.answer->GetDescriptor()->FindFieldByName(name);
        if (!field) {
            error = "the " + std::string(UpdateServerKindName(kind)) + " answer has no field " +
                    name;
            return false;
        }
        const auto* reflection = k.answer->GetReflection();
        using FD = google::protobuf::FieldDescriptor;
        if (field->cpp_type() == FD::CPPTYPE_UINT32) {
            if (!ParseNumber(value, 0, 0xFFFFFFFFll, number)) {
                error = name + " takes a number 0..4294967295";
                return false;
            }
            reflection->SetUInt32(k.answer.get(), field, static_cast<std::uint32_t>(number));
        } else if (field->is_repeated()) {
            reflection->AddString(k.answer.get(), field, value);
        } else {
            reflection->SetString(k.answer.get(), field, value);
        }
        return true;
    }

    void Install(FakeUpdateServer& server)
    {
        for (auto& [kind, k] : m_kinds) {
            FakeUpdateServer::Reply reply = k.reply;
            reply.body = k.answer->SerializeAsString();
            server.setReply(kind, reply);
        }
    }

private:
    std::map<int, KindSetup> m_kinds;
};

bool LoadConfig(const std::string& path, Setup& setup)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "qv-fake-update-server: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    int kind = -1;
    while (std::getline(in, line)) {
        ++number;
        const std::string text = Trim(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        std::string error;
        if (text.front() == '[' && text.back() == ']') {
            const std::string name = Trim(std::string_view(text).substr(1, text.size() - 2));
            kind = UpdateServerKindFromName(name);
            if (kind < 0) error = "unknown kind " + text;
        } else if (kind < 0) {
            error = "a value before the first [kind] section";
        } else if (const size_t eq = text.find('='); eq == std::string::npos) {
            error = "expected name = value";
        } else {
            setup.Apply(kind, Trim(std::string_view(text).substr(0, eq)),
                        Trim(std::string_view(text).substr(eq + 1)), error);
        }
        if (!error.empty()) {
            std::fprintf(stderr, "qv-fake-update-server: %s:%d: %s\n", path.c_str(), number,
                         error.c_str());
            return false;
        }
    }
    return true;
}

// "KIND.NAME=VALUE" or, with nameGiven false, "KIND=VALUE" for the option's own name.
bool ApplyOption(Setup& setup, const std::string& arg, const char* optionName)
{
    const size_t eq = arg.find('=');
    std::string error = "expected KIND" + std::string(optionName ? "=VALUE" : ".FIELD=VALUE");
    if (eq != std::string::npos) {
        std::string key = arg.substr(0, eq);
        std::string name = optionName ? optionName : "";
        if (!optionName) {
            const size_t dot = key.find('.');
            if (dot == std::string::npos) key.clear();
            else {
                name = key.substr(dot + 1);
                key = key.substr(0, dot);
            }
        }
        const int kind = UpdateServerKindFromName(key);
        if (kind < 0) error = "unknown kind in " + arg;
        else if (setup.Apply(kind, name, arg.substr(eq + 1), error)) return true;
    }
    std::fprintf(stderr, "qv-fake-update-server: %s\n", error.c_str());
    return false;
}

bool WritePortFile(const std::string& path, std::uint16_t port)
{
    // Written whole under another name first, so a reader never sees half a number.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << "\n";
        if (!out) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

int Main(int argc, char** argv)
{
    std::string listen = "127.0.0.1";
    std::string portFile;
    Setup setup;
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qv-fake-update-server: %s needs a value\n", argv[i]);
            return 1;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (opt == "--listen") listen = value;
        else if (opt == "--port-file") portFile = value;
        else if (opt == "--config") ok = LoadConfig(value, setup);
        else if (opt == "--set") ok = ApplyOption(setup, value, nullptr);
        else if (opt == "--result") ok = ApplyOption(setup, value, "result");
        else if (opt == "--behaviour") ok = ApplyOption(setup, value, "behaviour");
        else {
            std::fprintf(stderr, "qv-fake-update-server: unknown option %s\n", argv[i - 1]);
            ok = false;
        }
        if (!ok) return 1;
    }

    std::string host = listen;
    long long port = 0;
    if (const size_t colon = listen.rfind(':'); colon != std::string::npos) {
        host = listen.substr(0, colon);
        if (!ParseNumber(listen.substr(colon + 1), 0, 65535, port)) {
            std::fprintf(stderr, "qv-fake-update-server: bad port in %s\n", listen.c_str());
            return 1;
        }
    }

    // Signals are taken by sigwait below, not by a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeUpdateServer server(host, static_cast<std::uint16_t>(port));
    if (!server.listening()) {
        std::fprintf(stderr, "qv-fake-update-server: cannot listen on %s\n", listen.c_str());
        return 1;
    }
    setup.Install(server);
    std::printf("listening on %s\n", server.endpoint().c_str());
    std::fflush(stdout);
    if (!portFile.empty() && !WritePortFile(portFile, server.port())) {
        std::fprintf(stderr, "qv-fake-update-server: cannot write %s\n", portFile.c_str());
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    std::printf("served %zu requests on %d connections\n", server.requestCount(),
                server.acceptedConnections());
    return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv)
{
    return qv::Main(argc, argv);
}
