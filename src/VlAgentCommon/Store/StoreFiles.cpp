// File handling of the stores that needs no template: moving a damaged database aside and
// reading file sizes.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Platform/Clock/Clock.h"
#include "VlAgentCommon/Logger/Logger.h"
#include "VlAgentCommon/Store/inline/StoreImplementation.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

namespace VL::Store::StoreImpl {

namespace {

std::filesystem::path toPath(const std::wstring& path)
{
    return std::filesystem::path(toUtf8(path));
}

// Never replaces an existing target; copies when the target is on another volume.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // The kernel checks the target and renames in one step, so no other process can create the
    // target in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Of the errors, only EXDEV leads to the copy; an existing target (EEXIST) ends here with
    // false.
    if (errno != EXDEV) {
        return false;
    }
    std::error_code ec;
    // With copy_options::none an existing target is an error, so the copy keeps the no-replace
    // rule too.
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec) || ec) {
        return false;
    }
    // When the removal fails, the result is false although the full copy stays at the target
    // beside the source.
    std::filesystem::remove(from, ec);
    return !ec;
}

template <class... Args>
void logAs(const std::wstring& function, int line, VL::Enums::LogLevel level, const wchar_t* format, const Args&... args)
{
    Logger::instance().Log(level, kStoreSourceFile, function.c_str(), line, LogCategory::STORE, format, args...);
}

}  // namespace

bool backupCorruptedFiles(const std::wstring& dbFilePath, const std::wstring& function)
{
    // Taken once, so the three files keep matching names: at second 1700000000, "a.db" becomes
    // "a.db.1700000000" and "a.db-wal" becomes "a.db-wal.1700000000".
    const std::wstring suffix = L"." + std::to_wstring(VL::Platform::Clock::current().nowSeconds());
    bool ok = true;
    for (const std::wstring& file : {dbFilePath, dbFilePath + L"-shm", dbFilePath + L"-wal"}) {
        std::error_code ec;
        if (!std::filesystem::exists(toPath(file), ec) || ec) {
            logAs(function, __LINE__, VL::Enums::LogLevel::INFO, L"File \"%s\" does not exist!", file);
            continue;
        }
        const std::wstring target = file + suffix;
        if (renameNoReplace(toPath(file), toPath(target))) {
            logAs(function, __LINE__, VL::Enums::LogLevel::INFO, L"Renamed file from \"%s\" to \"%s\".", file, target);
        } else {
            logAs(function, __LINE__, VL::Enums::LogLevel::WARN, L"Could not rename from \"%s\" to \"%s\". Ret code=%d.",
                   file, target, -1);
            // The loop goes on after a failure, so false can mean that some of the files were
            // moved and others were not.
            ok = false;
        }
    }
    return ok;
}

unsigned long long fileSizeOrZero(const std::wstring& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(toPath(path), ec);
    // On failure file_size returns the largest uintmax_t, so without the test of ec a missing file
    // would look enormous.
    return ec ? 0 : static_cast<unsigned long long>(size);
}

}  // namespace VL::Store::StoreImpl
