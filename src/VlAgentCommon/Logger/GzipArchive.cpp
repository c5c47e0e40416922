// The gzip archive of a rotated log file.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/File/OpenFile.h"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "VlAgentCommon/Logger/LoggerState.h"

namespace VL::LoggerDetail {

namespace {

// Compressed bytes are handed to the file in pieces of about this size.
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

// Takes over the descriptor and reads from its current position to the end, so a rename of the log
// doesn't matter. Returns true only when the reads, the writes and the close all succeeded.
bool writeGzipArchive(VL::Platform::UniqueFd fd, const std::string& archivePath) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; an existing archive of that
    // name is emptied.
    auto out = VL::Platform::openFile(archivePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!out) return false;
    bool ok = true;
    try {
        std::string packed;
        {
            boost::iostreams::filtering_ostream gz;
            gz.push(boost::iostreams::gzip_compressor());
            gz.push(boost::iostreams::back_inserter(packed));
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    ok = false;
                    break;
                }
                if (n == 0) break;
                gz.write(buffer, n);
                if (!gz) {
                    ok = false;
                    break;
                }
                if (packed.size() >= kChunk) {
                    // The back inserter refers to this same string, so it is emptied in place and
                    // memory stays near one chunk.
                    ok = writeAll(out.get(), packed);
                    packed.clear();
                    if (!ok) break;
                }
            }
            gz.reset();  // writes the gzip trailer into `packed`
        }
        ok = ok && writeAll(out.get(), packed);
    } catch (...) {
        ok = false;
    }
    fd.reset();
    if (!out.close()) ok = false;
    // No partial archive stays behind; on false, aggregateLog keeps the rotated log.
    if (!ok) ::unlink(archivePath.c_str());
    return ok;
}

}  // namespace VL::LoggerDetail

