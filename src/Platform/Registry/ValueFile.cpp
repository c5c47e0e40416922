/*
 * Loads and stores a key's values as one JSON object that maps each value name to a type and its
 * data. Loading sorts the outcome into states, so a caller can tell an absent file from a damaged
 * or unreadable one, and hands back the raw bytes of a damaged file so that they can be kept.
 * Entries are converted to and from typed bytes, and what cannot be represented is refused.
 * Writing goes through a synced temporary file in the same folder, which is then renamed into
 * place.
 */
#include "Platform/Registry/ValueFile.h"

#include "Platform/File/OpenFile.h"
#include "Platform/File/WriteAll.h"
#include "Platform/Registry/KeyPath.h"
#include "Platform/Text/Hex.h"
#include "Platform/Text/Utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace VL::Platform::Registry::Detail {

namespace {
// Accepts whole numbers from 0 to max. Anything else is refused instead of being rounded or cut:
// 1.5, -1 and the string "7" all give nullopt, and so does 4294967296 when max is 0xFFFFFFFF.
std::optional<std::uint64_t> number(const Json& data, std::uint64_t max) {
    if (data.is_number_unsigned()) {
        auto n = data.get<std::uint64_t>();
        if (n <= max) return n;
    } else if (data.is_number_integer()) {
        // A number set from a signed C++ integer is held as signed even when it is positive, so
        // this branch needs its own sign check before the comparison with max.
        auto n = data.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// UTF-16 units take two bytes, so an odd count means a cut-off unit that text could not give back.
bool evenLength(const Value& v) { return v.data.size() % 2 == 0; }

// The strings of REG_MULTI_SZ bytes when the list can be stored without loss. An empty string
// ends the list, so bytes after it (a list with an empty element) are refused.
std::optional<std::vector<std::wstring>> wholeMultiString(const Value& v) {
    std::vector<std::wstring> texts;
    std::size_t at = 0;
    while (at + 1 < v.data.size()) {
        std::size_t used = 0;
        auto text = Text::fromUtf16le(v.data.data() + at, v.data.size() - at, &used);
        at += used;
        if (text.empty()) {
            // For "a", "", "b" the data is 12 bytes long and the empty string ends at 6, so the
            // list is refused; storing only "a" would silently drop "b". Data that runs out
            // without an empty string is accepted.
            if (at != v.data.size()) return std::nullopt;
            break;
        }
        texts.push_back(std::move(text));
    }
    return texts;
}
}  // namespace

bool isRegularFile(int fd) {
    // Asks about the open descriptor, not a path, so the answer holds for the very file that is
    // then read or written, even if the name is given to another file meanwhile.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Takes the error as an argument so that callers can save errno before cleanup calls overwrite it.
Result resultOfErrno(int error) {
    switch (error) {
        case ENOENT:
        // A path component that is not a folder means the key cannot exist there, so it counts as
        // not found.
        case ENOTDIR: return Result::NotFound;
        case EACCES:
        case EPERM:
        case EROFS: return Result::AccessDenied;
        case ENAMETOOLONG: return Result::InvalidName;
        default: return Result::Failed;
    }
}

// The values stay an empty object in every state but Ok, and raw is filled only for Corrupt, so
// the state has to be checked before either is used.
LoadedValues loadValues(const std::filesystem::path& folder) {
    LoadedValues out;
    // Never through a link (root would read, and a writer copy, whatever it points to), and never
    // a FIFO or device (an open or read that waits, or bytes that are not ours).
    const UniqueFd fd = openFile(folder / kValuesFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd.get() < 0) {
        // A symbolic link refused by O_NOFOLLOW gives ELOOP, which ends up as Failed and not
        // Missing; the caller is not told that the name is free.
        Result r = resultOfErrno(errno);
        out.state = r == Result::NotFound       ? LoadedValues::State::Missing
                    : r == Result::AccessDenied ? LoadedValues::State::AccessDenied
                                                : LoadedValues::State::Failed;
        return out;
    }
    if (!isRegularFile(fd.get())) {
        out.state = LoadedValues::State::Failed;
        return out;
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.state = LoadedValues::State::Failed;
            return out;
        }
        if (n == 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory use stays within the limit plus one buffer even if
        // the file grows while it is read. A file of exactly 16777216 bytes still passes.
        if (raw.size() > kMaxValuesFileSize) break;
    }
    if (raw.size() > kMaxValuesFileSize) {
        // Not ours to read whole, and not ours to replace either.
        out.state = LoadedValues::State::Failed;
        return out;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value. An empty file is
    // therefore Corrupt, and so is valid JSON that is not an object, such as [1].
    Json parsed = Json::parse(raw, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        out.state = LoadedValues::State::Corrupt;
        out.raw = std::move(raw);
        return out;
    }
    out.state = LoadedValues::State::Ok;
    out.values = std::move(parsed);
    return out;
}

// Rebuilds the bytes through the Value factories, so decoded strings get their terminators again:
// type REG_DWORD with data 7 becomes 07 00 00 00. Each check returns nullopt without throwing,
// which lets a caller treat one bad entry apart from the others.
std::optional<Value> decodeEntry(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto typeIt = entry.find("type");
    auto dataIt = entry.find("data");
    if (typeIt == entry.end() || dataIt == entry.end() || !typeIt->is_string()) return std::nullopt;
    auto type = typeFromName(typeIt->get<std::string>());
    if (!type) return std::nullopt;
    const Json& data = *dataIt;
    switch (*type) {
        case ValueType::String:
        case ValueType::ExpandString: {
            if (!data.is_string()) return std::nullopt;
            auto text = Text::fromUtf8(data.get<std::string>());
            return *type == ValueType::String ? Value::string(text) : Value::expandString(text);
        }
        case ValueType::MultiString: {
            if (!data.is_array()) return std::nullopt;
            std::vector<std::wstring> texts;
            for (const auto& item : data) {
                // One item of the wrong kind refuses the whole list, since skipping it would pass
                // off a shortened list as the stored one.
                if (!item.is_string()) return std::nullopt;
                texts.push_back(Text::fromUtf8(item.get<std::string>()));
            }
            return Value::multiString(texts);
        }
        case ValueType::Dword: {
            auto n = number(data, 0xFFFFFFFFu);
            if (!n) return std::nullopt;
            return Value::dword(static_cast<std::uint32_t>(*n));
        }
        case ValueType::Qword: {
            auto n = number(data, UINT64_MAX);
            if (!n) return std::nullopt;
            return Value::qword(*n);
        }
        case ValueType::Binary: {
            if (!data.is_string()) return std::nullopt;
            auto bytes = Text::fromHex(data.get_ref<const std::string&>());
            if (!bytes) return std::nullopt;
            return Value::binary(std::move(*bytes));
        }
    }
    return std::nullopt;
}

// The inverse of decodeEntry, and stricter than the plain readers of Value: bytes that the JSON
// form could not carry are refused here, before anything is written.
std::optional<Json> encodeEntry(const Value& value) {
    const char* name = typeName(value.type);
    if (!name) return std::nullopt;
    Json entry = Json::object();
    entry["type"] = name;
    switch (value.type) {
        case ValueType::String:
        case ValueType::ExpandString:
            if (!evenLength(value)) return std::nullopt;
            // asString gives nullopt only for other types, so within these two cases the
            // dereference has a value.
            entry["data"] = Text::toUtf8(*value.asString());
            break;
        case ValueType::MultiString: {
            if (!evenLength(value)) return std::nullopt;
            const auto texts = wholeMultiString(value);
            if (!texts) return std::nullopt;
            Json list = Json::array();
            for (const auto& text : *texts) list.push_back(Text::toUtf8(text));
            entry["data"] = std::move(list);
            break;
        }
        case ValueType::Dword: {
            auto n = value.asDword();
            // Fails when the data is not exactly four bytes long; Value itself does not enforce
            // the width.
            if (!n) return std::nullopt;
            entry["data"] = *n;
            break;
        }
        case ValueType::Qword: {
            auto n = value.asQword();
            if (!n) return std::nullopt;
            entry["data"] = *n;
            break;
        }
        case ValueType::Binary: {
            // Arbitrary bytes are not valid JSON text, hence hex; any length is accepted, odd ones
            // included.
            entry["data"] = Text::toHex(value.data);
            break;
        }
    }
    return entry;
}

// A scan is needed because the JSON object's own lookup compares keys exactly. The first match in
// stored order wins. The iterator belongs to the object passed in, so changes to that object can
// invalidate it.
Json::iterator findEntry(Json& values, const std::wstring& name) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (sameName(Text::fromUtf8(it.key()), name)) return it;
    }
    return values.end();
}

unsigned fileModeFor(const std::filesystem::path& folder) {
    struct stat st {};
    // A folder with mode 0700 leads to 0600, while 0750 leads to 0644 because a group bit is set.
    // A folder that cannot be examined also gets 0644.
    if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & 077) == 0) return 0600;
    return 0644;
}

namespace {
// Creates a uniquely named file, gives it its mode and content, and syncs it. On Ok the file
// exists under tempPath and the caller must rename or remove it.
Result writeTemp(const std::filesystem::path& folder, const std::string& pattern,
                 const std::string& content, unsigned mode, std::string& tempPath) {
    std::string templ = (folder / pattern).string();
    UniqueFd fd(::mkostemp(templ.data(), O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return resultOfErrno(errno);
    tempPath = templ;
    if (!isRegularFile(fd.get())) return Result::Failed;  // not ours to remove either
    // mkostemp creates the file as 0600, and fchmod sets the final mode regardless of the umask.
    // The sync has to come before the caller's rename; otherwise a crash could leave the final
    // name on a file whose content never reached the disk.
    if (::fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), content.data(), content.size()) || ::fsync(fd.get()) != 0 ||
        !fd.close()) {
        // Saved first because unlink may change errno.
        int error = errno;
        ::unlink(templ.c_str());
        return resultOfErrno(error);
    }
    return Result::Ok;
}

// Makes the rename itself durable, as the new name lives in the folder. Failures are ignored: by
// then the file is already in place.
void syncFolder(const std::filesystem::path& folder) {
    const UniqueFd dir = openFile(folder, O_RDONLY | O_DIRECTORY);
    if (dir.get() >= 0) ::fsync(dir.get());
}
}  // namespace

// The temporary file sits in the target's folder because rename is atomic only within one file
// system. Readers see either the old content or the new, and a failure before the rename leaves
// the old target untouched.
Result replaceFile(const std::filesystem::path& folder, const std::string& target,
                   const std::string& content, unsigned mode) {
    std::string temp;
    Result r = writeTemp(folder, target + ".tmpXXXXXX", content, mode, temp);
    if (r != Result::Ok) return r;
    if (::rename(temp.c_str(), (folder / target).c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return resultOfErrno(error);
    }
    syncFolder(folder);
    return Result::Ok;
}

namespace {
constexpr unsigned kCopyMode = 0600;

std::string contentHash(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the last digit backwards, so leading zeros stay and the name has a fixed length:
    // a hash of 0x2F ends in "2f" after fourteen zeros.
    for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<std::size_t>(i)] = digits[hash & 0xF];
    return out;
}

// True when `path` is a regular file holding exactly `bytes`.
bool holds(const std::filesystem::path& path, const std::string& bytes) {
    const UniqueFd fd = openFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // The size comparison settles most mismatches without reading any content.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != bytes.size()) {
        return false;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error also ends the loop; the shortened content then compares unequal, so the
        // answer is false.
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > bytes.size()) return false;
    }
    return content == bytes;
}
}  // namespace

Result keepCorruptCopy(const std::filesystem::path& folder, const std::string& raw, std::filesystem::path& copy) {
    const std::string name = std::string(kValuesFile) + ".corrupt." + contentHash(raw);
    const std::filesystem::path target = folder / name;
    // Damage that persists is met on every load; finding the earlier copy here avoids writing
    // another one each time. The hash only picks the name, and the full comparison decides.
    if (holds(target, raw)) {
        copy = target;
        return Result::Ok;
    }
    std::string temp;
    Result r = writeTemp(folder, name + ".tmpXXXXXX", raw, kCopyMode, temp);
    if (r != Result::Ok) return r;
    // Without replacing: a copy of the same bytes made meanwhile is as good, and a file of that
    // name with other bytes (a hash collision, or not ours) must not be lost.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        copy = target;
    } else if (errno == EEXIST && holds(target, raw)) {
        ::unlink(temp.c_str());
        copy = target;
    } else if (errno == EEXIST) {
        copy = temp;  // keep the bytes under the temporary's unique name
    } else {
        int error = errno;
        ::unlink(temp.c_str());
        // The output path is left unset on failure, so it may be used only after Ok.
        return resultOfErrno(error);
    }
    syncFolder(folder);
    return Result::Ok;
}

}  // namespace VL::Platform::Registry::Detail
