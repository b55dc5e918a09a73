// The first game's pack archives: a pair of files per archive in the work folder, the index
// ("<base>.idx": a little-endian record count, then 28-byte records {offset, name[20],
// size} in name order) and the pack ("<base>.pak": the stored data back to back). The text
// archives encrypt their index records, and the content set's text sources, with DES in
// ECB mode on whole 8-byte blocks (a tail under 8 bytes stays clear).
//
// At the end of an update run the loose files that arrived in a resource folder are added
// to the folder's archive (create, or merge replacing files of the same name) and deleted.
// Failures are reported through the message sink (the user sees them as status lines) and
// fail the step; the loose files of a failed step stay for the next run. The index is
// always written to a temporary file and renamed, so a failure never leaves half an index.
//
// Names in the archive are the game's code page (CP949); loose files on disk are named in
// UTF-8 and converted at this boundary.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace qv::varnethint {

struct PackIndexRecord {
    uint32_t m_offset = 0;
    char m_name[20] = {};
    uint32_t m_size = 0;
};
static_assert(sizeof(PackIndexRecord) == 28);

inline constexpr uint8_t kPackMarker[4] = {0x04, 0x03, 0x02, 0x01};  // 0x01020304, little-endian

// Byte order with only 'A'..'Z' folded; a name that ends first sorts first.
int ComparePackNames(const char* a, const char* b);
// The Sprite archive of a (CP949) name: the sum of its bytes modulo 16.
int PackBucket(const std::string& name);

class PackCipher {
public:
    // The key from its text: byte i mod 8 is XORed with character i, for at most 40 characters.
    void SetKey(const std::string& keyText);
    bool HasKey() const { return m_hasKey; }
    // In place on each whole 8-byte block of the first n bytes.
    void Encrypt(uint8_t* data, size_t n) const;
    void Decrypt(uint8_t* data, size_t n) const;
    const std::array<uint8_t, 8>& Key() const { return m_key; }

private:
    std::array<uint8_t, 8> m_key{};
    bool m_hasKey = false;
};

enum class PackWriterKind { Base, ContentSet };

class PackWriter {
public:
    using MessageSink = std::function<void(const std::string&)>;

    // folder: the game folder, held open by the caller.
    PackWriter(qv::Folder folder, const PackCipher& cipher, MessageSink onMessage)
        : m_folder(std::move(folder)), m_cipher(cipher),
          m_onMessage(std::move(onMessage)) {}

    // One single-archive step: base and folder are relative to the work folder, with '/'.
    bool PackFolder(const std::string& base, const std::string& folder, bool encrypted,
                    PackWriterKind writer);
    // The bucketed step into Sprite00..Sprite15 (never encrypted, base writer).
    bool PackFolderByBucket(const std::string& folder);

    // Reads an archive's records (decrypted when encrypted); nullopt, with the reason in why,
    // when the index is missing, shorter than its count says or counts over kMaxRecords, or
    // when its records do not fit the pack: one that ends past the pack's length, two over
    // the same bytes, or any record without a pack file.
    std::optional<std::vector<PackIndexRecord>> ReadIndex(const std::string& base, bool encrypted,
                                                          std::string* why = nullptr) const;
    // The pack ("<base>.pak") of the last step refused because its index does not fit it,
    // and the words that said so; empty when there was none.
    const std::string& DamagedPack() const { return m_damagedPack; }
    const std::string& DamagedText() const { return m_damagedText; }
    // The file (relative to the work folder) whose write, read or removal failed the last
    // step, and its errno (0: a pack refused as damaged); empty when the step did not fail
    // on a file (its sources' folder unreadable is named as that folder).
    const std::string& FailedFile() const { return m_failedFile; }
    int FailedErr() const { return m_failedErr; }
    // True when a step waited only for the pack key (its files stay loose for a later run).
    bool WaitsForKey() const { return m_waitsForKey; }

    static constexpr uint32_t kMaxRecords = 1u << 20;

private:
    // What a step does with the archive already there.
    enum class PackState {
        Merge,   // the pack and its index are plain files to merge into
        Create,  // none (or damage, removed): made anew from the files at hand
        Failed,  // a name could not be looked at or cleared (FailedFile says which)
    };
    struct Source {
        std::string diskName;  // UTF-8 name in the folder
        std::string packName;  // CP949 name in the archive
    };
    bool Pack(const std::string& base, const std::string& folder, const std::vector<Source>& sources,
              bool encrypted, PackWriterKind writer);
    // The plain files of folder (below the game folder) that can be packed; nullopt, with a
    // status line, when the folder cannot be read (a link in its place among others).
    std::optional<std::vector<Source>> ListSources(const std::string& folder);
    // The stored bytes of the source relative below the game folder; nullopt when it is left
    // out (missing, empty, a link, or an encrypted archive's source without marker for the
    // base writer).
    std::optional<std::string> StoredData(const std::string& relative, bool encrypted, PackWriterKind writer) const;
    bool CreatePack(const std::string& base, const std::string& folder, std::vector<PackIndexRecord>& table,
                    const std::vector<Source>& sources, bool encrypted, PackWriterKind writer,
                    std::vector<bool>& packed);
    bool MergePack(const std::string& base, const std::string& folder, std::vector<PackIndexRecord> old,
                   const std::vector<Source>& sources, bool encrypted, PackWriterKind writer,
                   std::vector<bool>& packed);
    bool WritePackIndex(const std::string& base, std::vector<PackIndexRecord> table, bool encrypted);
    // Looks at the archive an index says is there; damage at the pack's or the index's name
    // (a pipe, a socket, a folder, another user's link, a pack the player may not write) is
    // removed through the held folder and the archive made anew.
    PackState ExistingPack(const std::string& base);
    // Frees relative for a file put there by a rename: a plain file (or the player's own
    // link) stays for the rename to replace, anything else goes (ClearNameIn). False with errno.
    bool ClearForPlacing(const std::string& relative) const;
    // Records the step's failing file (the first one) and err; Failed.
    PackState FailedAt(const std::string& relative, int err);
    bool CompactPack(const std::string& base, std::vector<PackIndexRecord>& table);
    void Fail(const std::string& message) const { if (m_onMessage) m_onMessage(message); }

    // The game folder held open: packs, indexes and packed sources are written, renamed and
    // removed below it without following a link.
    qv::Folder m_folder;
    const PackCipher& m_cipher;
    MessageSink m_onMessage;
    std::string m_damagedPack;
    std::string m_damagedText;
    std::string m_failedFile;
    int m_failedErr = 0;
    bool m_waitsForKey = false;
};

}  // namespace qv::varnethint
