// qvcrashreport: the crash-report helper. The launcher's crash handler starts it after it has
// written the dump and the report, and waits for it. With --mail it mails both files and
// deletes them once the server has accepted the mail (they stay for a later attempt
// otherwise); while the mail goes out it shows the reinstall guide (a window on the display,
// standard error without one) and, on OK, opens the setup download page.
//
//   qvcrashreport --report PATH --dump PATH --subject TEXT [--guide-text TEXT]
//                 [--guide-caption TEXT] [--setup-url URL]
//                 [--mail --to ADDR --from ADDR --server HOST --port N [--helo DOMAIN]
//                  [--allow-plain]]
// The mail goes over TLS unless the server is on loopback or --allow-plain is given (the
// settings' mail_allow_plain=1).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "launcher/core/crash_mail.h"
#include "launcher/core/error_record.h"
#include "launcher/core/system_services.h"
#include "platform/window/gtk_backend.h"
#include "platform/window/gtk_services.h"
#include "platform/window/window.h"

namespace {

// The reinstall guide in a window when there is a display, else on standard error.
int ShowGuide(const std::string& text, const std::string& caption) {
    const std::uint32_t style = qv::kMbOkCancel | qv::kMbIconError | qv::kMbTopmost;
    if (std::unique_ptr<qv::win::GtkBackend> backend = qv::win::GtkBackend::Open()) {
        qv::win::WindowSystem system(*backend);
        qv::win::GtkMessageBox box(system, backend.get());
        return box.Show(qv::win::kNoWindow, text, caption, style) == qv::win::IDOK ? qv::kIdOk : qv::kIdCancel;
    }
    qv::ConsoleMessageBox box;
    return box.Show(text, caption, style);
}

}  // namespace

int main(int argc, char** argv) {
    std::string report, dump, subject, guideText, guideCaption, setupUrl;
    bool mail = false;
    qv::CrashMailSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--mail") {
            mail = true;
            continue;
        }
        if (option == "--allow-plain") {
            settings.plainAllowed = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qvcrashreport: %s needs a value\n", option.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--report") report = value;
        else if (option == "--dump") dump = value;
        else if (option == "--subject") subject = value;
        else if (option == "--guide-text") guideText = value;
        else if (option == "--guide-caption") guideCaption = value;
        else if (option == "--setup-url") setupUrl = value;
        else if (option == "--to") settings.recipient = value;
        else if (option == "--from") settings.sender = value;
        else if (option == "--server") settings.server = value;
        else if (option == "--port") settings.port = value;
        else if (option == "--helo") settings.heloDomain = value.empty() ? "localhost" : value;
        else {
            std::fprintf(stderr, "qvcrashreport: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (report.empty() || dump.empty()) {
        std::fprintf(stderr, "qvcrashreport: --report and --dump are required\n");
        return 2;
    }

    // A large dump takes a while to mail: the player sees the guide meanwhile, and the helper
    // (with the crashed launcher, which waits for it) ends once both are done.
    int result = -1;
    std::thread mailer;
    if (mail) {
        std::fputs("=============================================\nmail send start\n"
                   "=============================================\n", stderr);
        mailer = std::thread([&] { result = qv::SendCrashMail(settings, report, dump, subject); });
    }

    const int answer = ShowGuide(guideText, guideCaption);
    if (answer == qv::kIdOk && !setupUrl.empty()) {
        qv::DesktopUrlOpener opener;
        opener.Open(setupUrl);
    }

    if (mailer.joinable()) {
        mailer.join();
        if (result != qv::kMailSent) std::fprintf(stderr, "error! Send DevMailServer [%d]\n", result);
        std::fputs("=============================================\nmail send end\n"
                   "=============================================\n", stderr);
        if (result == qv::kMailSent) {
            // path-text: the crash dump beside the program, mailed; no game folder
            ::unlink(dump.c_str());
            // path-text: the crash report beside the program, mailed; no game folder
            ::unlink(report.c_str());
        }
    }
    return mail && result != qv::kMailSent ? 1 : 0;
}
