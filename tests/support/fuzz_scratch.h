// For fuzz targets whose reader takes a file path: a fresh folder under /tmp for one input,
// removed with everything in it when the input is done.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

namespace qvfuzz {

class ScratchFolder {
public:
    ScratchFolder() {
        char name[] = "/tmp/qv-fuzz-XXXXXX";
        if (::mkdtemp(name) != nullptr) m_path = name;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Valid() const { return !m_path.empty(); }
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

}  // namespace qvfuzz
