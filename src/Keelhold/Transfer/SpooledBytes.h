#pragma once
// Bytes appended in order and read back at any offset, any number of times: the first ones in
// memory, the rest in an unnamed file made in a folder on disk when the memory part is full, so
// what stays in memory is bounded whatever the number of bytes. A failed spill is logged once
// and ends the appends: the bytes are then incomplete and failed() says so.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace VL::Platform {
class SpoolFile;
}

namespace VL::Transfer::TransferImpl {

class SpooledBytes {
public:
    static constexpr std::size_t MemoryBytes = std::size_t{1} << 20;

    SpooledBytes();
    ~SpooledBytes();
    SpooledBytes(const SpooledBytes&) = delete;
    SpooledBytes& operator=(const SpooledBytes&) = delete;

    // False once a spill failed (then and for every later append).
    bool append(const char* data, std::size_t count);
    // Exactly `count` bytes at `offset`; false past the end or when the file cannot be read.
    bool readAt(std::uint64_t offset, char* out, std::size_t count);

    std::uint64_t size() const;
    // Where the file is made; empty (the default): the system's temporary folder.
    void setFolder(std::filesystem::path folder) { _folder = std::move(folder); }

private:
    bool spill(const char* data, std::size_t count);
    bool fail(int error);

    std::filesystem::path _folder;  // the system's temporary folder once it was asked for
    std::string _memory;
    std::unique_ptr<VL::Platform::SpoolFile> _file;
    bool _failed = false;
};

}  // namespace VL::Transfer::TransferImpl
