/*
 * Collects, from a start's environment and the parsed arguments of a directly started loader, the
 * objects to be loaded and the folders where they are looked for. `of` fills the name list, the
 * library path and the subfolder list, cutting or flagging what passes a cap; `searchFolders`
 * later crosses the folders with the subfolders. Names are stored with their tokens still in them,
 * and `expandLoaderTokens` turns one into its possible paths when called. Nothing is read from
 * disk here: results come from the arguments and the constant tables of the architecture.
 */
#include "LoaderNames.h"

#include <cctype>
#include <string_view>

namespace VlDriver {

namespace {

#if defined(__aarch64__)
constexpr const char* Triplet = "aarch64-linux-gnu";
const std::vector<std::string> Platforms = {"aarch64"};
const std::vector<std::string> Subfolders = {"tls", ""};
#else
constexpr const char* Triplet = "x86_64-linux-gnu";
const std::vector<std::string> Platforms = {"x86_64", "haswell", "xeon_phi"};
// The order in which the loader looks below each folder (LD_DEBUG=libs shows it).
const std::vector<std::string> Subfolders = {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3",
                                             "glibc-hwcaps/x86-64-v2", "tls/x86_64/x86_64",
                                             "tls/x86_64",             "tls",
                                             "x86_64/x86_64",          "x86_64",
                                             ""};
#endif

// A name whose tokens expand into more paths than this is cut (the first ones are kept).
constexpr std::size_t MaxExpansions = 16;
// LD_LIBRARY_PATH entries past this many are not searched.
constexpr std::size_t MaxLibraryFolders = 32;

// The values of `name` in "NAME=value" entries. The loader reads one of them, but a caller may
// pass several: each counts.
std::vector<std::string> valuesOf(const std::vector<std::string>& environment, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& entry : environment) {
        // The size test comes first, so the index of '=' is in range. Testing that '=' keeps
        // LD_PRELOADX=a out of a search for LD_PRELOAD, while "LD_PRELOAD=" still counts, with an
        // empty value.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            values.push_back(entry.substr(name.size() + 1));
        }
    }
    return values;
}

// The token at `at` ("$ORIGIN" or "${ORIGIN}"): its name and length; empty when none.
std::string_view tokenAt(const std::string& text, std::size_t at, std::size_t& length) {
    static const std::string_view names[] = {"ORIGIN", "LIB", "PLATFORM"};
    // `at` must be the index of a '$' in `text`: with one at the very end, `rest` is empty and no
    // name matches.
    const std::string_view rest(text.data() + at + 1, text.size() - at - 1);
    for (std::string_view name : names) {
        if (rest.substr(0, name.size()) == name) {
            const std::size_t after = name.size();
            // $LIBX is no token: a token ends where its name does.
            if (after < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[after])) || rest[after] == '_')) continue;
            // The length includes the '$', so the caller can skip the token whole: 4 for $LIB, and
            // 3 + 3 = 6 for ${LIB}.
            length = 1 + name.size();
            return name;
        }
        if (rest.size() >= name.size() + 2 && rest[0] == '{' && rest.substr(1, name.size()) == name &&
            rest[1 + name.size()] == '}') {
            length = 3 + name.size();
            return name;
        }
    }
    return {};
}

}  // namespace

const std::vector<std::string>& systemLibraryFolders() {
    // Built on the first call and shared afterwards. The order matters: `searchFolders` keeps it.
    static const std::vector<std::string> folders = {std::string("/lib/") + Triplet, std::string("/usr/lib/") + Triplet,
                                                     "/lib", "/usr/lib", std::string("/usr/local/lib/") + Triplet,
                                                     "/usr/local/lib"};
    return folders;
}

std::vector<std::string> expandLoaderTokens(const std::string& name, const std::string& origin) {
    // One empty path to grow from: literal text is appended to every path so far, and a token
    // multiplies them. On x86_64, "/opt/$LIB/$PLATFORM/a.so" goes from 1 path to 3 and then to 9.
    // A name without tokens gives back itself.
    std::vector<std::string> done{std::string()};
    std::size_t at = 0;
    while (at < name.size()) {
        const std::size_t dollar = name.find('$', at);
        const std::size_t end = dollar == std::string::npos ? name.size() : dollar;
        for (auto& path : done) path.append(name, at, end - at);
        if (dollar == std::string::npos) break;
        std::size_t length = 0;
        const std::string_view token = tokenAt(name, dollar, length);
        // A '$' that begins no token is kept as plain text, and the scan resumes just behind it;
        // otherwise it would find the same '$' forever.
        if (token.empty()) {
            for (auto& path : done) path += '$';
            at = dollar + 1;
            continue;
        }
        std::vector<std::string> values;
        if (token == "ORIGIN") {
            values = {origin};
        } else if (token == "LIB") {
            values = {std::string("lib/") + Triplet, "lib64", "lib"};
        } else {
            values = Platforms;
        }
        std::vector<std::string> next;
        // Earlier prefixes are expanded first, so the cut falls on the later ones. Nine prefixes
        // with three values each would make 27 paths: the first five prefixes keep all three
        // values, the sixth keeps one, and the rest are dropped.
        for (const auto& path : done) {
            for (const auto& value : values) {
                if (next.size() < MaxExpansions) next.push_back(path + value);
            }
        }
        done.swap(next);
        at = dollar + length;
    }
    return done;
}

// `loader` may be null, for a start that is not of the loader itself. Names keep the order in
// which they are added, the loader's arguments before the environment, and duplicates stay and
// count towards the cap.
LoaderNames LoaderNames::of(const std::vector<std::string>& environment, const LoaderArguments* loader) {
    LoaderNames loads;
    const auto add = [&](Kind kind, const std::string& name) {
        // A name that is too long is left out without touching `tooMany`. The flag is raised by
        // the 65th name that is short enough, and the first 64 stay in the list.
        if (name.size() > MaxNameLength) return;
        if (loads.names.size() == MaxNames) {
            loads.tooMany = true;
            return;
        }
        loads.names.push_back(Name{kind, name});
    };
    if (loader) {
        for (const auto& program : loader->programs) add(Kind::Program, program);
        for (const auto& name : loader->preload) add(Kind::Preload, name);
        for (const auto& name : loader->audit) add(Kind::Audit, name);
    }
    for (const auto& value : valuesOf(environment, "LD_PRELOAD")) {
        for (const auto& name : splitList(value, ": ")) add(Kind::Preload, name);
    }
    for (const auto& value : valuesOf(environment, "LD_AUDIT")) {
        for (const auto& name : splitList(value, ":")) add(Kind::Audit, name);
    }
    // A library path given to the loader replaces LD_LIBRARY_PATH, even when it lists no folder;
    // the two are not joined.
    if (loader && loader->libraryPath) {
        loads.libraryPath = *loader->libraryPath;
    } else {
        for (const auto& value : valuesOf(environment, "LD_LIBRARY_PATH")) {
            for (auto& folder : libraryFolders(value)) loads.libraryPath.push_back(std::move(folder));
        }
    }
    // The cut keeps the folders searched first. The system's folders are appended in
    // `searchFolders` and do not count towards this cap.
    if (loads.libraryPath.size() > MaxLibraryFolders) loads.libraryPath.resize(MaxLibraryFolders);
    if (loader) {
        for (const auto& name : loader->hwcapsPrepend) loads.hwcaps.push_back("glibc-hwcaps/" + name);
    }
    // The --glibc-hwcaps-prepend names must precede the built-in subfolders, since the list order
    // is the search order.
    loads.hwcaps.insert(loads.hwcaps.end(), Subfolders.begin(), Subfolders.end());
    return loads;
}

std::vector<std::string> LoaderNames::searchFolders() const {
    std::vector<std::string> folders;
    const auto below = [&](const std::string& folder) {
        // An empty subfolder stands for the folder itself, added without a trailing slash: "/lib"
        // with "tls" gives "/lib/tls".
        for (const auto& sub : hwcaps) folders.push_back(sub.empty() ? folder : folder + "/" + sub);
    };
    for (const auto& folder : libraryPath) below(folder);
    for (const auto& folder : systemLibraryFolders()) below(folder);
    return folders;
}

}  // namespace VlDriver
