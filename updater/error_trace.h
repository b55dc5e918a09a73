// The step trace of an updater phase: the path of nested steps that led to a failure and
// one detail text, shown by the launcher and sent with its failure report.
//
// Every step pushes its short code before it runs and pops it when it succeeds; the code
// that meets a failure writes one detail. The trace then reads "\n", each open code with
// "_" behind it, then the detail (for example "\nPFP_CF_V9_0_12_13"). The detail's first
// letter names the failed operation: O open, R read, W write, C create, A attributes,
// M move, G transfer, Z unpack, V delta, S size or start, H digest, T torrent, D download.
//
// The worker thread of a handle writes the trace while its phase runs; the exported
// getters copy the texts out on the caller's thread. A small lock makes that copy safe
// even when a caller reads while a phase still runs.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "updater/qvupdater_api.h"

namespace qv {

// Step codes of the updater's phases. The phase that pushes a code owns the step.
namespace steps {
inline constexpr const char* RVI = "RVI";      // read the version state file
inline constexpr const char* CUS = "CUS";      // connect to the update server
inline constexpr const char* RGIU = "RGIU";    // ask for repository and tracker addresses
inline constexpr const char* RVIR = "RVIR";    // ask for the release version
inline constexpr const char* RVIF = "RVIF";    // ask for the forward version
inline constexpr const char* MFIM = "MFIM";    // make the manifests of all steps
inline constexpr const char* RFI = "RFI";      // read a manifest
inline constexpr const char* RFI0 = "RFI0";    // server manifest of a step, no local version
inline constexpr const char* RFI1 = "RFI1";    // sequential step manifest / verified local copy
inline constexpr const char* RFI2 = "RFI2";    // direct step manifest / work copy
inline constexpr const char* RFI3 = "RFI3";    // fresh release manifest (verify)
inline constexpr const char* RFI4 = "RFI4";    // release manifest for the repair (patch)
inline constexpr const char* MPI = "MPI";      // make the step records
inline constexpr const char* MPL = "MPL";      // compare the manifests of a step
inline constexpr const char* MT = "MT";        // make the torrents of a step
inline constexpr const char* RPT = "RPT";      // fetch and add the patch torrent of a step
inline constexpr const char* DBTL = "DBTL";    // deselect entries of held-back levels
inline constexpr const char* DTF = "DTF";      // deselect entries of excluded languages
inline constexpr const char* RFT = "RFT";      // fetch and add the full torrent
inline constexpr const char* SFT = "SFT";      // select entries of the full torrent
inline constexpr const char* MDI = "MDI";      // make the pre-download record
inline constexpr const char* MDT = "MDT";      // make the pre-download torrent
inline constexpr const char* SPT = "SPT";      // select entries of a patch torrent
inline constexpr const char* SPT0 = "SPT0";    // select entries of a patch torrent (seed)
inline constexpr const char* DP = "DP";        // download the files of a step
inline constexpr const char* PFP = "PFP";      // apply the files of a step
inline constexpr const char* AF = "AF";        // install a file fetched whole
inline constexpr const char* RF = "RF";        // install a file fetched whole (repair)
inline constexpr const char* CF = "CF";        // apply a delta to an installed file
inline constexpr const char* DF = "DF";        // delete an installed file
inline constexpr const char* UZ = "UZ";        // count the packed volumes of a file
inline constexpr const char* HF = "HF";        // check presence, size and digest of a file
inline constexpr const char* HF1 = "HF1";      // check the local release manifest's digest
inline constexpr const char* HF2 = "HF2";      // check the work copy's digest
inline constexpr const char* HF3 = "HF3";      // check the fresh copy's digest
inline constexpr const char* MPRI = "MPRI";    // make the release record
inline constexpr const char* CFI = "CFI";      // compare the installation with the release
inline constexpr const char* CFIM = "CFIM";    // check every file of the release manifest
inline constexpr const char* MRT = "MRT";      // make the repair torrent
inline constexpr const char* DR = "DR";        // download the repair
inline constexpr const char* RFP = "RFP";      // apply the repaired files
inline constexpr const char* WVIP = "WVIP";    // write the version state after a step
inline constexpr const char* WVIR = "WVIR";    // write the version state after a repair
inline constexpr const char* RVIL = "RVIL";    // read the language check flags
inline constexpr const char* MSI = "MSI";      // make the seed records
inline constexpr const char* MST = "MST";      // make the seed torrents
inline constexpr const char* MST0 = "MST0";    // make the seed torrent of the next version
inline constexpr const char* SST = "SST";      // start the seed torrents
inline constexpr const char* SP = "SP";        // seed
inline constexpr const char* CPD = "CPD";      // create the version's work folder
inline constexpr const char* DDF = "DDF";      // fetch and unpack a packed file
inline constexpr const char* CNLFIM = "CNLFIM";  // collect the files of the next level
inline constexpr const char* MNLT = "MNLT";    // make the level torrent
inline constexpr const char* DNL = "DNL";      // download the level
inline constexpr const char* INL = "INL";      // install the level
inline constexpr const char* SLC = "SLC";      // select a language
inline constexpr const char* WVIL = "WVIL";    // write a language's check flag
inline constexpr const char* DLC = "DLC";      // deselect a language
inline constexpr const char* SLP = "SLP";      // set a language's path table
inline constexpr const char* LCK = "LCK";      // take the game folder's lock
}  // namespace steps

class ErrorTrace {
public:
    // Room of the two texts in UTF-16 code units, terminator included: the launcher shows
    // and reports them in buffers of this size.
    static constexpr size_t kTextUnits = 256;
    static constexpr size_t kFileNameUnits = 1024;

    // Empties the step stack, the text and the file name; m_value is kept because the
    // phase sets it before the steps that use it.
    void Clear();

    // Opens a step. Returns the depth before the push (what PopTo takes to drop this step
    // and everything pushed after it), or -1 for a null code.
    int Push(const char* code);

    // Closes the innermost step, if any, and forgets the text of a failure below it.
    void Pop();

    // Drops steps until at most `depth` remain and empties the text; a negative depth does
    // nothing. Used where a step's failure is tolerated.
    void PopTo(int depth);

    // Runs fn, which returns a QVUpdaterResultCode, as the step `code`: the step closes when
    // fn succeeds and stays open on a failure, so the trace shows the failing path.
    template <typename Fn>
    int RunStep(const char* code, Fn&& fn) {
        const int depth = Push(code);
        const int result = fn();
        if (result == kQVUpdaterOk) {
            PopTo(depth);
        }
        return result;
    }

    // Writes the failure text: "\n", every open step code with "_", then the formatted
    // detail, cut to the room left. 0, or -1 when a code or the detail did not fit.
    int SetDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The system error (errno) behind the failure, when one is; the phase's message names
    // it. Cleared with the text (Clear, Pop, PopTo); 0 for none.
    void SetCause(int err);
    int Cause() const;

    // The file the failing step worked on; an empty text clears it. -1 for a null path.
    // A path longer than the room is cut (the launcher only shows it).
    int SetFileName(const char* path);

    // Continues this trace with what a step run on another trace left there: the codes
    // still open in `inner` are pushed here and its detail, when it wrote one, is written
    // again behind them. A step can so run on a worker thread with a trace of its own and
    // read, once adopted, exactly as if it had run on this one.
    void Adopt(const ErrorTrace& inner);

    // Copies of the texts, taken under the trace's lock.
    std::string Text() const;
    std::string FileName() const;
    int Depth() const;

    // The version the running step works on; details print it with %u.
    int m_value = 0;

private:
    mutable std::mutex m_lock;
    std::string m_text;                   // UTF-8, at most kTextUnits - 1 UTF-16 units
    std::string m_fileName;               // UTF-8, at most kFileNameUnits - 1 UTF-16 units
    std::string m_detail;                 // the detail of m_text as it was given, uncut
    std::vector<std::string> m_steps;     // outermost first
    int m_cause = 0;                      // errno of the failure, 0 when none
};

// Cuts UTF-8 text so that it needs at most `maxUnits` UTF-16 code units, never inside a
// character. True when the text was cut. Bytes that are not valid UTF-8 count as one unit.
bool CutToUtf16Units(std::string& text, size_t maxUnits);

// Number of UTF-16 code units the UTF-8 text needs (invalid bytes count as one).
size_t Utf16UnitsOf(const std::string& text);

}  // namespace qv
