#pragma once
// Random access to the bytes of a file or a buffer. Every read is checked
// against the size, so parsers never read past the end.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VL::Platform {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly count bytes at offset, or false (also when past the end).
    virtual bool read(std::uint64_t offset, void* out, std::size_t count) const = 0;

    bool readU16(std::uint64_t offset, std::uint16_t& value) const;
    bool readU32(std::uint64_t offset, std::uint32_t& value) const;
    bool readBytes(std::uint64_t offset, std::size_t count, std::vector<std::uint8_t>& out) const;
    bool contains(std::uint64_t offset, std::uint64_t count) const
    {
        return offset <= size() && count <= size() - offset;
    }
};

class MemoryByteSource : public ByteSource {
public:
    MemoryByteSource(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
    std::uint64_t size() const override { return _size; }
    bool read(std::uint64_t offset, void* out, std::size_t count) const override;

private:
    const std::uint8_t* _data;
    std::size_t _size;
};

// Reads with pread on a descriptor the caller keeps open; the size is taken
// once at construction.
class FileByteSource : public ByteSource {
public:
    explicit FileByteSource(int fd);
    bool valid() const { return _valid; }
    int fd() const { return _fd; }
    std::uint64_t size() const override { return _size; }
    bool read(std::uint64_t offset, void* out, std::size_t count) const override;

private:
    int _fd;
    std::uint64_t _size = 0;
    bool _valid = false;
};

}  // namespace VL::Platform
