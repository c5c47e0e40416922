/*
 * Keeps a byte sequence in two parts: memory is filled to MemoryBytes first, and only the overflow
 * goes to the file. Once the file exists the memory part no longer changes, so the file's byte 0
 * is always the sequence's byte _memory.size(). append, size and readAt all rely on that split. A
 * failure sets _failed, which blocks later appends so that nothing follows a gap.
 */
#include "Keelhold/Transfer/SpooledBytes.h"

#include "Platform/File/SpoolFile.h"
#include "VlAgentCommon/Enums/Enums.h"
#include "VlAgentCommon/Logger/Logger.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace VL::Transfer::TransferImpl {

using VL::Enums::LogLevel;

SpooledBytes::SpooledBytes() = default;

// Defined here, where SpoolFile is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
SpooledBytes::~SpooledBytes() = default;

std::uint64_t SpooledBytes::size() const
{
    return _memory.size() + (_file ? _file->size() : 0);
}

bool SpooledBytes::append(const char* data, std::size_t count)
{
    if (_failed) return false;
    if (!_file) {
        // With 1048570 bytes held, an append of 10 keeps 6 here and passes 4 to spill. An append
        // that just fills the memory part creates no file.
        const std::size_t room = MemoryBytes - _memory.size();
        const std::size_t kept = std::min(room, count);
        // Grown by doubling, but never past the memory part.
        const std::size_t needed = _memory.size() + kept;
        if (needed > _memory.capacity()) {
            _memory.reserve(std::min(MemoryBytes, std::max(needed, 2 * _memory.capacity())));
        }
        _memory.append(data, kept);
        data += kept;
        count -= kept;
    }
    return count == 0 || spill(data, count);
}

bool SpooledBytes::spill(const char* data, std::size_t count)
{
    if (!_file) {
        if (_folder.empty()) {
            std::error_code error;
            _folder = std::filesystem::temp_directory_path(error);
            if (error) return fail(error.value());
        }
        auto file = std::make_unique<VL::Platform::SpoolFile>(_folder);
        if (!file->valid()) return fail(file->error());
        // Stored only once it is valid, because a non-null _file means "memory is full, use the
        // file" everywhere else.
        _file = std::move(file);
    }
    return _file->append(data, count) || fail(_file->error());
}

// Returns false so that callers can return its result directly.
bool SpooledBytes::fail(int error)
{
    if (!_failed) {
        VL_LOG(LogLevel::ERROR, LogCategory::HTTP,
               L"- The request body could not be kept in a file in \"%S\" after %llu bytes: %S. The request is not sent.",
               _folder.string(), static_cast<unsigned long long>(size()),
               std::string(std::generic_category().message(error)));
    }
    _failed = true;
    return false;
}

bool SpooledBytes::readAt(std::uint64_t offset, char* out, std::size_t count)
{
    // Written as a subtraction because offset + count could wrap around; the first test keeps the
    // subtraction from going below zero.
    if (offset > size() || count > size() - offset) return false;
    if (offset < _memory.size()) {
        const std::size_t fromMemory = std::min<std::uint64_t>(count, _memory.size() - offset);
        std::memcpy(out, _memory.data() + offset, fromMemory);
        out += fromMemory;
        offset += fromMemory;
        count -= fromMemory;
    }
    // Bytes still wanted here lie past the memory part, and the range check above has shown they
    // exist, so _file is set.
    return count == 0 || _file->readAt(offset - _memory.size(), out, count);
}

}  // namespace VL::Transfer::TransferImpl
