#include "Platform/Registry/Registry.h"
#include "Platform/File/OpenFile.h"

#include "Platform/Registry/KeyPath.h"
#include "Platform/Registry/ValueFile.h"
#include "Platform/Text/Utf.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

namespace VL::Platform::Registry {

using namespace Detail;

namespace {
constexpr mode_t kNormalFolder = 0755;
constexpr mode_t kRootOnlyFolder = 0700;

bool finish(Result* out, Result r) {
    if (out) *out = r;
    return r == Result::Ok;
}

bool validValueName(const std::wstring& name) { return name.find(L'\0') == std::wstring::npos; }

Result folderState(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return resultOfErrno(errno);
    return S_ISDIR(st.st_mode) ? Result::Ok : Result::NotFound;
}

// mkdir with an exact mode (the umask does not narrow or the caller's intent is lost).
Result makeFolder(const std::filesystem::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), mode) == 0) {
        return ::chmod(folder.c_str(), mode) == 0 ? Result::Ok : resultOfErrno(errno);
    }
    if (errno == EEXIST) return folderState(folder);
    return resultOfErrno(errno);
}

Result makeKey(const KeyPath& path, KeyAccess access) {
    std::error_code ec;
    std::filesystem::create_directories(path.base, ec);
    if (ec) return resultOfErrno(ec.value());
    // One part at a time so every created parent gets the normal mode.
    auto current = path.base;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        current /= path.parts[i];
        bool last = i + 1 == path.parts.size();
        mode_t mode = (last && access == KeyAccess::RootOnly) ? kRootOnlyFolder : kNormalFolder;
        Result r = makeFolder(current, mode);
        if (r != Result::Ok) return r;
    }
    if (access == KeyAccess::RootOnly) {
        // Narrow an existing key: the folder, then the files already in it.
        if (::chmod(path.folder.c_str(), kRootOnlyFolder) != 0) return resultOfErrno(errno);
        std::filesystem::directory_iterator it(path.folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            // The entry itself: chmod through a link would change the link's target.
            std::error_code typeError;
            if (std::filesystem::is_regular_file(it->symlink_status(typeError)) && ::chmod(it->path().c_str(), 0600) != 0) {
                return resultOfErrno(errno);
            }
        }
        if (ec) return resultOfErrno(ec.value());
    }
    return Result::Ok;
}

class KeyLock {
public:
    explicit KeyLock(const std::filesystem::path& folder) {
        // A link would make root create or lock a file elsewhere; a FIFO is no lock either.
        int error = 0;
        _fd = openFile(folder / kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, fileModeFor(folder), &error);
        if (!_fd) {
            _result = resultOfErrno(error);
            return;
        }
        if (!isRegularFile(_fd.get())) {
            _result = Result::Failed;
            return;
        }
        while (::flock(_fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                _result = resultOfErrno(errno);
                return;
            }
        }
        _result = Result::Ok;
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    Result result() const { return _result; }

private:
    UniqueFd _fd;  // closing releases the lock
    Result _result = Result::Failed;
};

// What a writer makes of the loaded file: a damaged one is copied aside and replaced.
Result loadedResult(LoadedValues::State state) {
    switch (state) {
        case LoadedValues::State::AccessDenied: return Result::AccessDenied;
        case LoadedValues::State::Failed: return Result::Failed;
        default: return Result::Ok;
    }
}

// What a reader makes of it: a damaged file is told, never taken for a key without values.
Result readResult(LoadedValues::State state) {
    return state == LoadedValues::State::Corrupt ? Result::Damaged : loadedResult(state);
}

// Locked read-modify-write of a key's values. `change` edits the values and says whether to
// write them back (Ok) or why not.
Result modify(const KeyPath& path, const std::function<Result(Json&)>& change) {
    KeyLock lock(path.folder);
    if (lock.result() != Result::Ok) return lock.result();
    auto loaded = loadValues(path.folder);
    const unsigned mode = fileModeFor(path.folder);
    std::filesystem::path copy;
    Result r = loaded.state == LoadedValues::State::Corrupt ? keepCorruptCopy(path.folder, loaded.raw, copy)
                                                            : loadedResult(loaded.state);
    if (r != Result::Ok) return r;
    r = change(loaded.values);
    if (r != Result::Ok) return r;
    const std::string content = loaded.values.dump(1, '\t') + "\n";
    // A file no reader would accept would make the whole key unreadable and unwritable.
    if (content.size() > kMaxValuesFileSize) return Result::TooLarge;
    return replaceFile(path.folder, kValuesFile, content, mode);
}

// The key's folder for a reading call, or the reason there is none.
std::optional<KeyPath> existingKey(const std::wstring& key, Result& r) {
    auto path = keyPath(key, r);
    if (!path) return std::nullopt;
    r = folderState(path->folder);
    if (r != Result::Ok) return std::nullopt;
    return path;
}

// The values of an existing key for a reading call, or the reason there are none.
std::optional<Json> readableValues(const KeyPath& path, Result& r) {
    auto loaded = loadValues(path.folder);
    r = readResult(loaded.state);
    if (r != Result::Ok) return std::nullopt;
    return std::move(loaded.values);
}

}  // namespace

bool createKey(const std::wstring& key, KeyAccess access, Result* result) {
    Result r;
    auto path = keyPath(key, r);
    if (!path) return finish(result, r);
    return finish(result, makeKey(*path, access));
}

bool keyExists(const std::wstring& key, Result* result) {
    Result r;
    existingKey(key, r);
    return finish(result, r);
}

std::optional<Value> readValue(const std::wstring& key, const std::wstring& name, Result* result) {
    Result ignored;
    Result& r = result ? *result : ignored;
    auto path = existingKey(key, r);
    if (!path) return std::nullopt;
    if (!validValueName(name)) {
        r = Result::InvalidName;
        return std::nullopt;
    }
    auto values = readableValues(*path, r);
    if (!values) return std::nullopt;
    auto it = findEntry(*values, name);
    if (it == values->end()) {
        r = Result::NotFound;
        return std::nullopt;
    }
    auto value = decodeEntry(*it);
    r = value ? Result::Ok : Result::Damaged;
    return value;
}

bool writeValue(const std::wstring& key, const std::wstring& name, const Value& value, Result* result) {
    Result r;
    auto path = keyPath(key, r);
    if (!path) return finish(result, r);
    if (!validValueName(name)) return finish(result, Result::InvalidName);
    auto entry = encodeEntry(value);
    if (!entry) return finish(result, Result::InvalidData);
    if (folderState(path->folder) == Result::NotFound) {
        r = makeKey(*path, KeyAccess::Normal);
        if (r != Result::Ok) return finish(result, r);
    }
    return finish(result, modify(*path, [&](Json& values) {
        auto it = findEntry(values, name);
        if (it != values.end()) {
            *it = std::move(*entry);  // keeps the stored spelling of the name
        } else {
            values[Text::toUtf8(name)] = std::move(*entry);
        }
        return Result::Ok;
    }));
}

bool deleteValue(const std::wstring& key, const std::wstring& name, Result* result) {
    Result r;
    auto path = existingKey(key, r);
    if (!path) return finish(result, r);
    if (!validValueName(name)) return finish(result, Result::InvalidName);
    return finish(result, modify(*path, [&](Json& values) {
        auto it = findEntry(values, name);
        if (it == values.end()) return Result::NotFound;
        values.erase(it);
        return Result::Ok;
    }));
}

bool deleteKey(const std::wstring& key, Result* result) {
    Result r;
    auto path = existingKey(key, r);
    if (!path) return finish(result, r);
    if (path->depth() < 2) return finish(result, Result::InvalidName);
    std::error_code ec;
    std::filesystem::remove_all(path->folder, ec);
    return finish(result, ec ? resultOfErrno(ec.value()) : Result::Ok);
}

std::vector<std::wstring> listValueNames(const std::wstring& key, Result* result) {
    Result ignored;
    Result& r = result ? *result : ignored;
    std::vector<std::wstring> names;
    auto path = existingKey(key, r);
    auto values = path ? readableValues(*path, r) : std::nullopt;
    if (!values) return names;
    for (auto it = values->begin(); it != values->end(); ++it) {
        if (decodeEntry(*it)) names.push_back(Text::fromUtf8(it.key()));
    }
    return names;
}

DamagedValues keepDamagedValues(const std::wstring& key) {
    DamagedValues out;
    Result r;
    auto path = existingKey(key, r);
    if (!path) return out;
    auto loaded = loadValues(path->folder);
    if (loaded.state != LoadedValues::State::Corrupt) return out;
    out.damaged = true;
    out.copyResult = keepCorruptCopy(path->folder, loaded.raw, out.copy);
    return out;
}

std::vector<std::wstring> listSubkeys(const std::wstring& key, Result* result) {
    Result ignored;
    Result& r = result ? *result : ignored;
    std::vector<std::wstring> names;
    auto path = existingKey(key, r);
    if (!path) return names;
    std::error_code ec;
    std::filesystem::directory_iterator it(path->folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) names.push_back(Text::fromUtf8(it->path().filename().string()));
    }
    std::sort(names.begin(), names.end());
    r = ec ? resultOfErrno(ec.value()) : Result::Ok;
    return names;
}

}  // namespace VL::Platform::Registry
