// The crash mail: the crash report as the text part and the dump as the Base64 attachment
// "error.dmp", sent over SMTP with libcurl (every reply of the server is checked; libcurl
// dot-stuffs the body). It runs in the crash-report helper program, never inside the crashing
// process.
//
// The dump is the whole memory image, session key included, so the mail goes only over TLS
// (STARTTLS, the server's certificate verified against the system's authorities): a server
// that offers no STARTTLS gets nothing. Two exceptions, where nothing crosses a network: a
// server on loopback (an address of 127.0.0.0/8 or the name "localhost") and a server the
// settings expressly allow plain mail for; both still use STARTTLS when it is offered.
//
// Settings come from "QVLauncher.ini" of the launcher's folder:
//   [MAIL ADDR]   crash_report_addr (recipient), mail_from (sender)
//   [MAIL SERVER] mail_server_addr (dotted IPv4 address or host name, up to 255 characters),
//                 mail_server_port, mail_helo_domain (the HELO/EHLO domain, "localhost" when
//                 missing), mail_allow_plain (1: mail without TLS when the server offers none)
// There are no built-in support addresses or servers.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

struct CrashMailSettings {
    std::string recipient;    // [MAIL ADDR] crash_report_addr
    std::string sender;       // [MAIL ADDR] mail_from
    std::string server;       // [MAIL SERVER] mail_server_addr
    std::string port;         // [MAIL SERVER] mail_server_port, as written
    std::string heloDomain = "localhost";  // [MAIL SERVER] mail_helo_domain
    bool plainAllowed = false;             // [MAIL SERVER] mail_allow_plain=1
};

// True when the server setting names this machine's loopback as written: a dotted address of
// 127.0.0.0/8 or "localhost" in any case. Any other name counts as a remote server, whatever
// it resolves to.
bool MailServerIsLoopback(const std::string& server);
// Whether the mail must go over TLS: unless the server is on loopback or plain mail is allowed.
bool CrashMailNeedsTls(const CrashMailSettings& settings);

constexpr std::size_t kMaxMailServerName = 255;
constexpr std::size_t kMaxMailAddress = 259;

// Reads the settings from the INI file; missing values are empty (the HELO domain keeps its
// default). Values longer than their maximum are cut.
CrashMailSettings ReadCrashMailSettings(const std::string& iniPath);

// Base64 in lines of 76 characters, each followed by CR LF; the last (possibly empty) line of
// whole groups is followed by CR LF too, then one padded group for the 1 or 2 bytes left.
// Returns 0 for null arguments or an output size below the required
// 4*ceil(n/3) + 2*floor(c/76) + 2 with c = floor(4n/3) + n mod 3; else 1 with outSize set
// to the characters written.
int Base64Encode(char* out, const unsigned char* in, std::size_t count, std::size_t* outSize);
std::size_t Base64RequiredSize(std::size_t count);

// The whole message as handed to the server (without the final "." line, which libcurl adds).
// The report's line feeds become CR LF.
std::string BuildCrashMailMessage(const std::string& subject, const std::string& reportText,
                                  const std::string& dumpBytes);

// Stages of a failed send, as the result of SendCrashMail (0: the server accepted the mail).
enum CrashMailStage : int {
    kMailSent = 0,
    kMailNoSettings = 5,      // recipient, sender, server or port missing or unusable
    kMailResolveFailed = 6,   // the server's name could not be resolved
    kMailConnectFailed = 7,   // no connection (or no greeting) from the server
    kMailHeloRefused = 8,     // the greeting or the HELO exchange went wrong
    kMailSenderRefused = 9,   // the server refused the sender or the recipient
    kMailReportUnreadable = 16,
    kMailDumpUnreadable = 19,
    kMailDataRefused = 21,    // the message or its end was refused, or the exchange broke off
    kMailTlsFailed = 23,      // TLS is needed and the server offered no STARTTLS, or its handshake
                              // or certificate failed: nothing of the mail was sent
};

// Sends the mail; the result is a CrashMailStage.
int SendCrashMail(const CrashMailSettings& settings, const std::string& reportPath, const std::string& dumpPath,
                  const std::string& subject);

}  // namespace qv
