// For fuzz targets whose reader takes a file path: a fresh folder for one input (in the
// system's temporary folder: $TMPDIR, else /tmp), removed with everything in it, whatever the
// reader left beside the input (lock files, temporary files of a rewrite), when the input is
// done.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvfuzz {

class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
        std::string name = (base / "qv-fuzz-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) m_path = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Valid() const { return !m_path.empty(); }
    const std::string& Root() const { return m_path; }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    // Writes the bytes as the file name in the folder; false when it cannot.
    bool Write(const std::string& name, const void* data, std::size_t size) const {
        std::FILE* file = std::fopen(Path(name).c_str(), "wb");
        if (file == nullptr) return false;
        const bool written = std::fwrite(data, 1, size, file) == size;
        return std::fclose(file) == 0 && written;
    }

private:
    std::string m_path;
};

// One input as the file name in a fresh ScratchFolder; a folder that cannot be made or
// written ends the run, since the reader would otherwise be handed nothing.
class InputFile {
public:
    InputFile(const std::uint8_t* data, std::size_t size, const std::string& name) {
        if (!m_folder.Valid() || !m_folder.Write(name, data, size)) {
            std::perror("fuzz input file");
            std::abort();
        }
        m_path = m_folder.Path(name);
    }
    const std::string& Folder() const { return m_folder.Root(); }
    const std::string& Path() const { return m_path; }

private:
    ScratchFolder m_folder;
    std::string m_path;
};

}  // namespace qvfuzz
