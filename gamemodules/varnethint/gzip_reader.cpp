/*
 * Reads a gzip file as one stream across all its members, and unpacks a received file into its
 * folder. OpenDescriptor parses the first header; Read then inflates, and at each member's end
 * checks the trailer and looks for another header. Header parsing and inflate take their input
 * from the same buffer through m_stream, so no byte is lost between them. m_error keeps the state
 * between calls, and Close turns it into the final result. DecompressReceivedFile writes to a
 * staged name and renames it only after that result is good.
 */
#include "gamemodules/varnethint/gzip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "gamemodules/interface/game_file_reading.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv::varnethint {

std::unique_ptr<GzipFileReader> GzipFileReader::Open(const qv::Folder& folder, std::string_view name) {
    const qv::ReadOpen opened = qv::OpenPlainFileIn(folder, name);
    if (opened.fd < 0) {
        return nullptr;
    }
    // The reader works on its own duplicate, so this descriptor is closed whether or not a reader
    // came back.
    auto reader = OpenDescriptor(opened.fd);
    ::close(opened.fd);
    return reader;
}

// Returns null when the file can't be opened for reading. A malformed gzip header still gives a
// reader, with m_error set, and its first Read returns -1. The caller keeps ownership of fd.
std::unique_ptr<GzipFileReader> GzipFileReader::OpenDescriptor(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    // A duplicate, so that closing the reader leaves the caller's descriptor open. Both share one
    // file position.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE* f = own < 0 ? nullptr : ::fdopen(own, "rb");
    if (f == nullptr) {
        if (own >= 0) ::close(own);
        return nullptr;
    }
    // A descriptor just written through stands at the end of its data; without this the reader
    // would find nothing.
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    std::unique_ptr<GzipFileReader> reader(new GzipFileReader());
    reader->m_file = f;
    // Negative window bits select raw deflate: zlib then expects no wrapper, and the gzip header
    // and trailer are handled by ReadHeader and ReadTrailer. On failure the reader's destructor
    // closes the file.
    if (inflateInit2(&reader->m_stream, -MAX_WBITS) != Z_OK) {
        return nullptr;
    }
    reader->m_inflateReady = true;
    if (!reader->ReadHeader(true)) {
        reader->m_error = Z_DATA_ERROR;
    }
    return reader;
}

GzipFileReader::~GzipFileReader() { Close(); }

// May be called twice, as the destructor calls it again. Reaching the end of the stream counts as
// success, so Z_STREAM_END is returned as Z_OK.
int GzipFileReader::Close() {
    if (m_inflateReady) {
        inflateEnd(&m_stream);
        m_inflateReady = false;
    }
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    return m_error == Z_STREAM_END ? Z_OK : m_error;
}

// Overwrites the whole buffer, so it may be called only when avail_in is 0. False covers both the
// end of the file and a read error.
bool GzipFileReader::FillInput() {
    const size_t n = std::fread(m_in, 1, kInputBuffer, m_file);
    m_stream.next_in = m_in;
    m_stream.avail_in = static_cast<uInt>(n);
    return n > 0;
}

// Gives 0 to 255, or -1 when no input is left. It moves the cursor inflate uses, so inflate goes
// on right after the last header byte.
int GzipFileReader::ByteIn() {
    if (m_stream.avail_in == 0 && !FillInput()) {
        return -1;
    }
    --m_stream.avail_in;
    return *m_stream.next_in++;
}

// True does not have to mean that a member follows: m_end or m_passThrough may have been set
// instead. False means a damaged or cut header. An empty file sets m_end at once and reads as zero
// bytes.
bool GzipFileReader::ReadHeader(bool first) {
    const int m1 = ByteIn();
    if (m1 < 0) {
        m_end = true;  // no further member
        return true;
    }
    const int m2 = ByteIn();
    if (m1 != 0x1F || m2 != 0x8B) {
        if (!first) {
            m_end = true;  // trailing bytes after a member end the stream, as zlib does
            return true;
        }
        // Not gzip: hand the bytes read so far back and pass the file through.
        m_passThrough = true;
        // The buffer was filled ahead of the two bytes examined, so the file goes back to its
        // start and the buffered input is dropped. Read then takes plain bytes directly from
        // m_file.
        std::fseek(m_file, 0, SEEK_SET);
        m_stream.avail_in = 0;
        return true;
    }
    const int method = ByteIn();
    const int flags = ByteIn();
    // A flags value of -1 means the file ended and must be caught before its bits are used. The
    // mask covers the reserved bits, which could announce fields this parser does not know. The
    // optional fields below must be read in exactly this order.
    if (method != Z_DEFLATED || flags < 0 || (flags & 0xE0) != 0) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {  // time, extra flags, operating system
        if (ByteIn() < 0) {
            return false;
        }
    }
    if ((flags & 0x04) != 0) {  // FEXTRA
        const int lo = ByteIn();
        const int hi = ByteIn();
        if (lo < 0 || hi < 0) {
            return false;
        }
        // The length is little-endian: bytes 04 01 mean 260 bytes to skip.
        for (int n = lo | (hi << 8); n > 0; --n) {
            if (ByteIn() < 0) {
                return false;
            }
        }
    }
    std::string name;
    if ((flags & 0x08) != 0) {  // FNAME
        for (int c = ByteIn();; c = ByteIn()) {
            if (c < 0) {
                return false;
            }
            if (c == 0) {
                break;
            }
            // Bytes past kMaxStoredName are dropped but still read, so the cursor ends up after
            // the name's closing zero.
            if (name.size() < kMaxStoredName) {
                name.push_back(static_cast<char>(c));
            }
        }
    }
    if ((flags & 0x10) != 0) {  // FCOMMENT
        for (int c = ByteIn(); c != 0; c = ByteIn()) {
            if (c < 0) {
                return false;
            }
        }
    }
    if ((flags & 0x02) != 0 && (ByteIn() < 0 || ByteIn() < 0)) {  // FHCRC
        return false;
    }
    // The first member alone names the file; later members leave the stored name as it is.
    if (first) {
        m_flags = static_cast<uint8_t>(flags);
        m_storedName = name;
    }
    // Checksum and length are counted per member. inflateReset leaves next_in and avail_in alone,
    // so data already buffered for this member are kept.
    m_crc = crc32(0L, Z_NULL, 0);
    m_length = 0;
    inflateReset(&m_stream);
    return true;
}

bool GzipFileReader::ReadTrailer() {
    uLong crc = 0, length = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = ByteIn();
        if (c < 0) {
            return false;
        }
        crc |= static_cast<uLong>(c) << (8 * i);
    }
    for (int i = 0; i < 4; ++i) {
        const int c = ByteIn();
        if (c < 0) {
            return false;
        }
        length |= static_cast<uLong>(c) << (8 * i);
    }
    // The trailer holds the length modulo 2^32: a member of 4294967301 bytes stores 5. The mask
    // brings the running count to the same form.
    return crc == m_crc && length == (m_length & 0xFFFFFFFFUL);
}

// Returns the bytes written to out, 0 at the end and -1 on an error, which later calls repeat. For
// gzip data a result below n means the stream has ended. On -1 the contents of out are not to be
// used.
long GzipFileReader::Read(void* out, size_t n) {
    if (m_file == nullptr || (m_error != Z_OK && m_error != Z_STREAM_END)) {
        return -1;
    }
    if (m_passThrough) {
        const size_t got = std::fread(out, 1, n, m_file);
        return std::ferror(m_file) ? -1 : static_cast<long>(got);
    }
    size_t produced = 0;
    while (produced < n && !m_end) {
        // Even after the last deflate byte, eight trailer bytes must still follow, so running out
        // of input inside a member means the file is cut.
        if (m_stream.avail_in == 0 && !FillInput()) {
            m_error = Z_DATA_ERROR;  // the deflate stream or its trailer is cut short
            return -1;
        }
        m_stream.next_out = static_cast<Bytef*>(out) + produced;
        m_stream.avail_out = static_cast<uInt>(n - produced);
        const int r = inflate(&m_stream, Z_NO_FLUSH);
        // Only this call's output: with n 100, produced 40 and avail_out 10, it made 50 bytes. The
        // checksum must cover each byte once.
        const size_t made = (n - produced) - m_stream.avail_out;
        m_crc = crc32(m_crc, static_cast<Bytef*>(out) + produced, static_cast<uInt>(made));
        m_length += made;
        produced += made;
        if (r == Z_STREAM_END) {
            if (!ReadTrailer()) {
                m_error = Z_DATA_ERROR;
                return -1;
            }
            // A further member continues in the same output buffer, so one Read can span several
            // members.
            if (!ReadHeader(false)) {
                m_error = Z_DATA_ERROR;
                return -1;
            }
            if (m_end) {
                m_error = Z_STREAM_END;
            }
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            m_error = r == Z_NEED_DICT ? Z_DATA_ERROR : r;
            return -1;
        }
    }
    return static_cast<long>(produced);
}

// Returns 0 when the output is in place and the input removed, 1 otherwise. writeError is set only
// when creating, writing, closing or renaming the output fails, so the caller can tell that from
// bad data.
int DecompressReceivedFile(const std::string& path, uint64_t maxBytes, const qv::Folder* base, int* writeError,
                           int received) {
    int unused = 0;
    int& failedWrite = writeError != nullptr ? *writeError : unused;
    std::string input, output;
    // Either name may be given: "a/x.dat.gz" and "a/x.dat" both read the first and write the
    // second. At least four characters are asked for so that the output name is not empty.
    if (path.size() >= 4 && path.compare(path.size() - 3, 3, ".gz") == 0) {
        input = path;
        output = path.substr(0, path.size() - 3);
    } else {
        input = path + ".gz";
        output = path;
    }
    // The one folder every read and write goes to, reached once: the output lies beside
    // the input (a stored name is one plain file name).
    std::string relative, outName, inName;
    if (base == nullptr || !base->Below(input, relative) || relative.empty()) {
        return 1;
    }
    const qv::Folder folder = qv::OpenParentIn(*base, relative, &inName);
    if (!folder.Valid() || inName.empty()) {
        return 1;
    }
    // With a descriptor given, the data come from it and inName serves only for the removal at the
    // end.
    auto reader = received >= 0 ? GzipFileReader::OpenDescriptor(received) : GzipFileReader::Open(folder, inName);
    if (!reader) {
        return 1;
    }
    if (reader->HasStoredName()) {
        // The stored name is in the game's code page, as the received names are.
        std::string name;
        if (!Cp949ToUtf8(reader->StoredName(), name)) {
            return 1;
        }
        // The length 3 is passed so that the zero byte belongs to the searched set; as a plain C
        // string the set would stop before it.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
            return 1;  // a stored name may only name a file in the same folder
        }
        size_t cut = output.rfind('/');
        if (cut == std::string::npos) {
            cut = output.rfind('\\');
        }
        const std::string prefix = cut == std::string::npos ? std::string() : output.substr(0, cut + 1);
        if (prefix.size() + name.size() >= 1024) {
            return 1;
        }
        // The stored name replaces the last component: "a/x.dat.gz" storing "y.dat" is unpacked to
        // "a/y.dat".
        output = prefix + name;
    }
    // Without a '/' rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    outName = output.substr(output.rfind('/') + 1);
    if (outName.empty() || input.rfind('/') != output.rfind('/')) {
        return 1;
    }
    // An existing file of the output name stays untouched until the entire stream has been read
    // and checked.
    const std::string temp = outName + ".part";
    FILE* out = gamemodule::MakeStagedFile(folder, temp);
    if (out == nullptr) {
        failedWrite = errno;
        return 1;
    }
    bool ok = true;
    uint64_t total = 0;
    // Aligned as the pointers beside it: a thread-local block of byte alignment may start a
    // few bytes short of a page, and the linker (mold 1.10) then starts the read-only-after-
    // relocation range on a page it maps for nothing, so the program cannot be loaded.
    alignas(16) static thread_local unsigned char buffer[GzipFileReader::kInputBuffer];
    while (true) {
        const long n = reader->Read(buffer, sizeof buffer);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        // Tested before the write, so the staged file never exceeds maxBytes; a total equal to the
        // limit still passes. Little input can expand to a great deal of output.
        if (total > maxBytes) {
            ok = false;
            break;
        }
        if (std::fwrite(buffer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            failedWrite = errno;
            ok = false;
            break;
        }
    }
    // Buffered data may reach the disk only here, so a full disk can show up first in fclose. An
    // earlier failure keeps its own cause.
    if (std::fclose(out) != 0) {
        if (ok) failedWrite = errno;
        ok = false;
    }
    // Close stands on the left so that it runs even when ok is already false.
    ok = reader->Close() == 0 && ok;
    if (ok) {
        gamemodule::ModeForPlacing(folder, outName, temp);
    }
    if (ok && !qv::RenameIn(folder, temp, folder, outName)) {
        failedWrite = errno;
        ok = false;
    }
    if (!ok) {
        qv::RemoveFileIn(folder, temp);
        return 1;
    }
    qv::RemoveFileIn(folder, inName);
    return 0;
}

}  // namespace qv::varnethint
