#pragma once
// The objects a program start makes the dynamic loader load before the program's own code
// runs, named by the start itself: LD_PRELOAD (names between spaces or colons) and LD_AUDIT
// (colons) of the new program's environment, and for a direct start of the loader its program
// and its --preload and --audit lists. Names without a slash are searched in the library path:
// the loader's --library-path, else LD_LIBRARY_PATH (colons or semicolons), then the system's
// folders, each with the glibc-hwcaps subfolders the loader looks into first. Names may hold the
// loader's $ORIGIN, $LIB and $PLATFORM (or ${...}); every expansion the loader could make
// counts. Bounded: a start that names more than MaxNames objects is refused outright, since
// judging only some of them would let the rest through.
#include <cstddef>
#include <string>
#include <vector>

#include "LoaderArguments.h"

namespace VlDriver {

struct LoaderNames {
    enum class Kind { Program, Preload, Audit };
    struct Name {
        Kind kind;
        std::string name;
    };

    static constexpr std::size_t MaxNames = 64;
    // Longer than PATH_MAX the loader cannot open it either.
    static constexpr std::size_t MaxNameLength = 4095;

    std::vector<Name> names;
    std::vector<std::string> libraryPath;  // searched first, in order
    std::vector<std::string> hwcaps;       // subfolders of each folder, searched before it
    bool tooMany = false;

    // `environment` holds "NAME=value" entries; `loader` is given for a direct start of the loader.
    static LoaderNames of(const std::vector<std::string>& environment, const LoaderArguments* loader);

    // The folders searched for a name without a slash, each folder's hwcaps subfolders first.
    std::vector<std::string> searchFolders() const;
};

// The system's library folders, searched after the library path.
const std::vector<std::string>& systemLibraryFolders();

// Every path `name` may stand for once $ORIGIN (the main program's folder), $LIB and $PLATFORM
// are expanded; `name` itself when it holds none.
std::vector<std::string> expandLoaderTokens(const std::string& name, const std::string& origin);

}  // namespace VlDriver
