/*
 * Builds VCDIFF deltas from a description and runs them through the decoder. Encode writes the
 * file header and then the windows in order, with sizes and addresses through Varint, and puts out
 * overridden values as given, valid or not. Decode holds source and target in memory files, feeds
 * the delta in pieces of the chosen size and returns the verdict, the error and the bytes written.
 * Window checksums come from the caller, who can compute them with Adler32.
 */
#include "updater/tests/vcdiff_test_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "tests/support/test_support.h"
#include "updater/delta_io.h"

namespace vcdifftest {

// Base 128, most significant group first; the last byte has its high bit clear, those before it
// have it set. 300 is 2 * 128 + 44 and gives 0x82 0x2C; 0 still gives one byte.
std::string Varint(std::uint64_t value) {
    std::string out(1, static_cast<char>(value & 0x7F));
    while (value >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    return out;
}

std::uint32_t Adler32(const std::string& data) {
    std::uint32_t a = 0, b = 0;  // the extension starts from 0, not the standard 1
    for (unsigned char c : data) {
        // Reducing at each step keeps both sums below 65521, so each fits its 16-bit half; the
        // single byte 'a' (97) gives 0x00610061.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::string Encode(const Delta& delta) {
    std::string out = "\xD6\xC3\xC4";
    out.push_back(static_cast<char>(delta.version));
    out.push_back(static_cast<char>(delta.headerIndicator));
    if (delta.headerIndicator & 0x04) out += Varint(delta.appHeader.size()) + delta.appHeader;

    for (const Window& w : delta.windows) {
        std::string data, inst, addr;
        std::uint64_t produced = 0;
        for (const Inst& i : w.insts) {
            // When interleaved, both references name the instruction section, so a payload lands
            // right behind its own opcode and size.
            std::string& dataOut = delta.interleaved ? inst : data;
            std::string& addrOut = delta.interleaved ? inst : addr;
            switch (i.type) {
            case Inst::kAdd:
                inst += '\x01' + Varint(i.size);
                if (!i.omitPayload) dataOut += i.data;
                break;
            case Inst::kRun:
                inst += std::string(1, '\x00') + Varint(i.size);
                if (!i.omitPayload) dataOut += i.data;
                break;
            case Inst::kCopy:
                // The opcodes written here imply no size, so a varint size follows. COPY codes
                // step by 16 per mode: mode 7 gives 19 + 112 = 131.
                inst += static_cast<char>(19 + 16 * i.mode) + Varint(i.size);
                if (i.omitPayload) break;
                if (i.mode >= 6) addrOut += static_cast<char>(i.addrField);
                else addrOut += Varint(i.addrField);
                break;
            }
            produced += i.size;
        }
        // Appended before the lengths are taken, so the section sizes count these bytes too.
        data += w.trailingData;
        addr += w.trailingAddr;

        std::string header = Varint(w.targetLength.value_or(produced));
        header.push_back(static_cast<char>(w.deltaIndicator));
        header += Varint(data.size()) + Varint(inst.size()) + Varint(addr.size());
        if (w.checksum) header += Varint(*w.checksum);
        const std::uint64_t deltaLength = header.size() + data.size() + inst.size() + addr.size();

        std::uint8_t indicator = w.extraIndicator;
        if (w.source) indicator |= 0x01;
        if (w.checksum) indicator |= 0x04;
        out.push_back(static_cast<char>(indicator));
        if (w.source) out += Varint(w.segmentLength) + Varint(w.segmentPosition);
        // The sum is signed so that a negative adjustment can understate the length: 20 with -3
        // writes 17.
        out += Varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(deltaLength) + w.deltaLengthAdjust));
        out += header + data + inst + addr;
    }
    return out;
}

const char* FeedName(Feed f) {
    return f == Feed::kWhole ? "whole" : f == Feed::kByteByByte ? "byte by byte" : "random chunks";
}

namespace {

// Memory files: thousands of decodings per test would otherwise spend their time creating
// and removing files.
int MemoryFile(const char* name, const std::string& content) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::size_t done = 0;
    while (fd >= 0 && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(done, content.size());
    return fd;
}

}  // namespace

Outcome Decode(const std::string& source, const std::string& delta, Feed feed,
               std::uint64_t seed, const qv::VcdiffLimits& limits) {
    const int sourceFd = MemoryFile("source", source);
    const int outFd = MemoryFile("target", {});
    Outcome result;
    std::uint64_t size = 0;
    {
        // This scope destroys the decoder, the output and the reader before the target is read
        // back and the descriptors are closed.
        qv::SourceFileReader reader(sourceFd);
        qv::OutputFile output(outFd);
        qv::VcdiffDecoder decoder(limits);
        decoder.StartDecoding(&reader, source.size(), &output);
        std::mt19937_64 rng(seed);
        bool ok = true;
        std::size_t at = 0;
        while (ok && at < delta.size()) {
            std::size_t n = delta.size() - at;
            if (feed == Feed::kByteByByte) n = 1;
            if (feed == Feed::kRandomChunks) n = std::min<std::size_t>(n, 1 + rng() % 97);
            std::vector<std::uint8_t> chunk(delta.begin() + at, delta.begin() + at + n);
            ok = decoder.DecodeChunk(chunk.data(), chunk.size());
            at += n;
        }
        // A refused chunk has ended the loop and also skips FinishDecoding; error, message and
        // partial output are still collected.
        result.ok = ok && decoder.FinishDecoding();
        result.error = decoder.Error();
        result.message = decoder.ErrorMessage();
        size = output.Size();
    }
    result.output.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(outFd, result.output.data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(done, size);
    ::close(sourceFd);
    ::close(outFd);
    return result;
}

}  // namespace vcdifftest
