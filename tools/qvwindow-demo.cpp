// qvwindow-demo: one window that shows what the window layer does. A frame shaped by the
// colour key of its background PNG (with a round hole in the middle of its body), a line of
// Japanese text in a skin font family, a licence-style rich-text page and a web page served by
// a small HTTP server of its own on loopback; a link of that page opening in a new window is
// handed to the URL opener.
//
//   qvwindow-demo [--screenshot FILE] [--status FILE] [--opener-log FILE] [--url URL]
//                 [--background FILE.png] [--stay] [--timeout-ms N]
//   qvwindow-demo --headless OUT.png
//
// --screenshot saves the whole screen (import -window root) once the page has loaded and quits
// unless --stay is given. --status writes "xid=... web=x,y,w,h" at that moment (for scripts that
// click into the page). --opener-log appends each address the opener gets to FILE instead of
// starting the desktop's browser. --headless draws the window without a display into a PNG.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/window/gfx.h"
#include "platform/window/gtk_backend.h"
#include "platform/window/headless.h"
#include "platform/window/native_controls.h"
#include "platform/window/services.h"
#include "platform/window/window.h"

namespace {

using namespace qv::win;
using qv::gfx::Argb;

constexpr int kWidth = 560;
constexpr int kHeight = 380;
constexpr Argb kKey = 0xFFFF00FF;  // the transparent colour of the background
constexpr UINT kReadyTimer = 1;
constexpr UINT kGiveUpTimer = 2;
constexpr int kCloseId = 100;
constexpr int kRichTextId = 1100;
constexpr int kWebId = 1047;

// A licence-style page: groups, font and colour tables, bold, italic, underline, sizes, unicode
// and code-page escapes, and an address the view turns into a link.
const char kLicence[] =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\fnil\\fcharset128 MS UI Gothic;}}"
    "{\\colortbl ;\\red200\\green0\\blue0;\\red0\\green90\\blue160;}"
    "{\\*\\generator demo}\\viewkind4\\uc1\\pard\\f0\\fs28\\b End-user licence\\b0\\par"
    "\\fs20 Please read this agreement \\i carefully\\i0 . Caf\\'e9 and na\\'efve come through the code page.\\par"
    "\\cf1\\ul Underlined red terms\\ulnone\\cf0  and \\cf2 blue ones\\cf0 .\\par"
    "\\f1 \\u26085?\\u26412?\\u35486?\\u12398?\\u22865?\\u32004?\\f0\\par"
    "Details: http://127.0.0.1/licence.html\\par}";

// Draws the background: the key colour around a rounded body, a title band and a round hole.
std::string BackgroundPng() {
    qv::gfx::Bitmap b(kWidth, kHeight);
    {
        qv::gfx::Canvas c(b);
        c.Clear(kKey);
        cairo_t* cr = c.Cairo();
        // Hard edges: a blended edge pixel would be neither the key colour nor the body's.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        const double r = 24;
        cairo_new_path(cr);
        cairo_arc(cr, kWidth - r - 1, r + 1, r, -M_PI / 2, 0);
        cairo_arc(cr, kWidth - r - 1, kHeight - r - 1, r, 0, M_PI / 2);
        cairo_arc(cr, r + 1, kHeight - r - 1, r, M_PI / 2, M_PI);
        cairo_arc(cr, r + 1, r + 1, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 0.12, 0.20, 0.32);
        cairo_fill(cr);
        c.FillRect({20, 12, kWidth - 20, 80}, 0xFF2E4A6E);
        // Key-coloured drawing is a hole in the window: a round one at the bottom middle.
        cairo_arc(cr, kWidth / 2.0, kHeight - 40, 14, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 1, 0, 1);
        cairo_fill(cr);
    }
    std::string png;
    cairo_surface_write_to_png_stream(
        b.Surface(),
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    return png;
}

// A page with one link that asks for a new window, filling the view so a click anywhere hits it.
class PageServer {
public:
    bool Start() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 8) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    ~PageServer() {
        m_stop = true;
        if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    void Serve() {
        while (!m_stop) {
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (m_stop) return;
                continue;
            }
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            const std::string body =
                "<!doctype html><html><head><meta charset='utf-8'><title>post page</title></head>"
                "<body style='margin:0;font-family:sans-serif'>"
                "<a id='blank' href='" + Url() + "opened' target='_blank' style='position:absolute;left:0;top:0;"
                "right:0;bottom:0;display:block;background:#fff6cc;color:#003366;padding:12px;font-size:18px'>"
                "News from the publisher<br><br>Click to open in a new window</a></body></html>";
            const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Appends what it opens to a file: the opener fake of the display tests.
class LogUrlOpener final : public UrlOpener {
public:
    explicit LogUrlOpener(std::string path) : m_path(std::move(path)) {}
    bool Open(const std::string& url) override {
        if (!IsOpenableUrl(url)) return false;
        std::ofstream(m_path, std::ios::app) << url << "\n";
        return true;
    }

private:
    std::string m_path;
};

struct Options {
    std::string screenshot, status, openerLog, url, background, headless;
    bool stay = false;
    int timeoutMs = 60000;
};

// A small own-drawn close box.
class CloseBox : public Window {
public:
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        switch (msg) {
            case WM_PAINT: {
                auto* c = reinterpret_cast<qv::gfx::Canvas*>(w);
                const Rect r = GetClientRect();
                c->FillRect(r, m_hot ? 0xFFC04040 : 0xFF40587A);
                c->DrawLine({6, 6}, {r.right - 7, r.bottom - 7}, 0xFFFFFFFF, 2);
                c->DrawLine({r.right - 7, 6}, {6, r.bottom - 7}, 0xFFFFFFFF, 2);
                return 0;
            }
            case WM_ERASEBKGND: return 1;
            case WM_MOUSEMOVE:
                if (!m_hot) {
                    m_hot = true;
                    System()->TrackMouseEvent(Handle(), TME_LEAVE);
                    Invalidate(false);
                }
                return 0;
            case WM_MOUSELEAVE:
                m_hot = false;
                Invalidate(false);
                return 0;
            case WM_LBUTTONUP:
                System()->SendMessage(GetParent(), WM_COMMAND, MAKEWPARAM(kCloseId, BN_CLICKED), static_cast<LPARAM>(Handle()));
                return 0;
            default: return DefWindowProc(msg, w, l);
        }
    }

private:
    bool m_hot = false;
};

class DemoFrame : public Window {
public:
    DemoFrame(const Options& o, std::shared_ptr<qv::gfx::Image> background, UrlOpener& opener, qv::win::GtkBackend* gtk)
        : m_options(o), m_background(std::move(background)), m_opener(opener), m_gtk(gtk) {}
    bool ok = true;

    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        switch (msg) {
            case WM_CREATE: return OnCreate();
            case WM_ERASEBKGND: return 1;
            case WM_PAINT: OnPaint(reinterpret_cast<qv::gfx::Canvas*>(w)); return 0;
            case WM_LBUTTONDOWN: SendMessage(WM_NCLBUTTONDOWN, static_cast<WPARAM>(HTCAPTION), 0); return 0;
            case WM_COMMAND:
                if (LOWORD(w) == kCloseId) PostMessage(WM_CLOSE, 0, 0);
                return 0;
            case WM_NOTIFY: return OnNotify(reinterpret_cast<const NMHDR*>(l));
            case WM_TIMER: OnTimer(static_cast<UINT>(w)); return 0;
            case WM_DESTROY: System()->PostQuitMessage(ok ? 0 : 1); return 0;
            default: return DefWindowProc(msg, w, l);
        }
    }

private:
    LRESULT OnCreate() {
        WindowSystem& ws = *System();
        ws.SetColorKey(Handle(), kKey);
        m_close.Create(ws, Handle(), Rect::FromXYWH(kWidth - 52, 24, 24, 24), "", WS_CHILD | WS_VISIBLE, kCloseId);
        if (!m_rich.CreateView(ws, Handle(), Rect::FromXYWH(24, 96, 250, 230), kRichTextId)) return -1;
        RtfResult r = m_rich.SetRtf(kLicence);
        if (!r.ok) std::fprintf(stderr, "licence page: %s at %zu\n", r.error.c_str(), r.offset);
        if (!m_web.CreateView(ws, Handle(), Rect::FromXYWH(288, 96, 248, 230), kWebId)) return -1;
        m_web.SetUrlOpener(&m_opener);
        if (!m_options.url.empty()) m_web.Navigate(m_options.url);
        SetTimer(kGiveUpTimer, static_cast<UINT>(m_options.timeoutMs));
        return 0;
    }

    void OnPaint(qv::gfx::Canvas* c) {
        c->DrawImage(m_background->KeyedCopy(kKey), 0, 0);
        // The keyed copy leaves the holes transparent; the shape cuts them from the window.
        qv::gfx::TextFormat f;
        f.valign = qv::gfx::VAlign::Center;
        c->DrawText("qvwindow demo", qv::gfx::Font("MS Shell Dlg", 14, qv::gfx::kBold), 0xFFFFFFFF,
                    Rect::FromXYWH(36, 16, 300, 24), f);
        c->DrawText("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE8\xA1\xA8\xE7\xA4\xBA\xEF\xBC\x9A"
                    "\xE3\x82\x88\xE3\x81\x86\xE3\x81\x93\xE3\x81\x9D",  // a Japanese greeting line
                    qv::gfx::Font("MS UI Gothic", 20), 0xFFFFE080, Rect::FromXYWH(36, 44, 480, 30), f);
        c->DrawRect(Rect::FromXYWH(22, 94, 254, 234), 0xFF8FA8C8);
        c->DrawRect(Rect::FromXYWH(286, 94, 252, 234), 0xFF8FA8C8);
    }

    LRESULT OnNotify(const NMHDR* h) {
        if (!h) return 0;
        if (h->code == WVN_DOCUMENTCOMPLETE && !m_loaded) {
            m_loaded = true;
            // Give the page one moment to be drawn before anyone looks at the screen.
            SetTimer(kReadyTimer, 1500);
        }
        if (h->code == EN_LINK) m_opener.Open(reinterpret_cast<const LinkNotify*>(h)->url);
        return 0;  // new-window requests go on to the view's URL opener
    }

    void OnTimer(UINT id) {
        if (id == kGiveUpTimer) {
            std::fprintf(stderr, "qvwindow-demo: the page did not load in time\n");
            ok = false;
            DestroyWindow();
            return;
        }
        if (id != kReadyTimer) return;
        KillTimer(kReadyTimer);
        KillTimer(kGiveUpTimer);
        const Rect web = System()->GetWindowRect(m_web.Handle());
        char line[256];
        std::snprintf(line, sizeof line, "xid=0x%lx web=%d,%d,%d,%d\n", m_gtk ? m_gtk->XWindowId(Handle()) : 0UL, web.left,
                      web.top, web.Width(), web.Height());
        std::fputs(line, stdout);
        std::fflush(stdout);
        if (!m_options.status.empty()) std::ofstream(m_options.status) << line;
        if (!m_options.screenshot.empty()) {
            pid_t pid;
            int code = -1;
            std::string error;
            if (!qv::SpawnProcess({"import", "-window", "root", m_options.screenshot}, "", pid, &error) ||
                !qv::WaitProcess(pid, code) || code != 0) {
                std::fprintf(stderr, "qvwindow-demo: screenshot failed %s\n", error.c_str());
                ok = false;
            }
            if (!m_options.stay) DestroyWindow();
        }
    }

    const Options& m_options;
    std::shared_ptr<qv::gfx::Image> m_background;
    UrlOpener& m_opener;
    qv::win::GtkBackend* m_gtk;
    CloseBox m_close;
    RichTextWindow m_rich;
    WebViewWindow m_web;
    bool m_loaded = false;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: qvwindow-demo [--screenshot FILE] [--status FILE] [--opener-log FILE] [--url URL]\n"
                 "                     [--background FILE.png] [--stay] [--timeout-ms N]\n"
                 "       qvwindow-demo --headless OUT.png\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--screenshot") ok = value(o.screenshot);
        else if (a == "--status") ok = value(o.status);
        else if (a == "--opener-log") ok = value(o.openerLog);
        else if (a == "--url") ok = value(o.url);
        else if (a == "--background") ok = value(o.background);
        else if (a == "--headless") ok = value(o.headless);
        else if (a == "--stay") o.stay = true;
        else if (a == "--timeout-ms") {
            std::string v;
            ok = value(v);
            o.timeoutMs = ok ? std::atoi(v.c_str()) : 0;
            ok = ok && o.timeoutMs > 0;
        } else ok = false;
        if (!ok) return Usage();
    }
    qv::gfx::LoadFontAliases();

    std::string error;
    std::shared_ptr<qv::gfx::Image> background;
    if (!o.background.empty()) {
        background = qv::gfx::Image::DecodeFile(o.background, &error);
    } else {
        const std::string png = BackgroundPng();
        background = qv::gfx::Image::Decode(png.data(), png.size(), &error);
    }
    if (!background) {
        std::fprintf(stderr, "qvwindow-demo: background: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<UrlOpener> opener;
    if (o.openerLog.empty())
        opener = std::make_unique<DesktopUrlOpener>();
    else
        opener = std::make_unique<LogUrlOpener>(o.openerLog);

    if (!o.headless.empty()) {
        HeadlessBackend backend;
        WindowSystem ws(backend);
        o.url = "http://127.0.0.1/";
        DemoFrame frame(o, background, *opener, nullptr);
        if (!frame.Create(ws, kNoWindow, Rect::FromXYWH(40, 40, kWidth, kHeight), "qvwindow demo", WS_VISIBLE)) return 1;
        ws.ProcessPending();
        return backend.SavePng(ws, frame.Handle(), o.headless) ? 0 : 1;
    }

    auto gtk = GtkBackend::Open(&error);
    if (!gtk) {
        std::fprintf(stderr, "qvwindow-demo: %s\n", error.c_str());
        return 1;
    }
    PageServer server;
    if (o.url.empty()) {
        if (!server.Start()) {
            std::fprintf(stderr, "qvwindow-demo: cannot start the page server\n");
            return 1;
        }
        o.url = server.Url();
    }
    int code;
    {
        WindowSystem ws(*gtk);
        DemoFrame frame(o, background, *opener, gtk.get());
        if (!frame.Create(ws, kNoWindow, Rect::FromXYWH(40, 40, kWidth, kHeight), "qvwindow demo", WS_VISIBLE)) {
            std::fprintf(stderr, "qvwindow-demo: cannot create the window\n");
            return 1;
        }
        code = ws.RunMessageLoop();
        if (!frame.ok) code = 1;
    }
    return code;
}
