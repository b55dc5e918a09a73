// A fuzz input as a file, for readers that take a path: a private folder made by mkdtemp under
// /tmp with the bytes in it under the name the reader expects. The folder goes, with whatever
// the reader left beside the file (lock files, temporary files of a rewrite), when the object
// does. Header only, so that a target needs no library beyond the reader's.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvtest {

class FuzzInputFile {
public:
    FuzzInputFile(const std::uint8_t* data, std::size_t size, const std::string& name) {
        char folder[] = "/tmp/qv-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_folder = folder;
        m_path = m_folder + "/" + name;
        std::ofstream out(m_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out.flush()) std::abort();
    }
    ~FuzzInputFile() {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    FuzzInputFile(const FuzzInputFile&) = delete;
    FuzzInputFile& operator=(const FuzzInputFile&) = delete;

    const std::string& Folder() const { return m_folder; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

}  // namespace qvtest
