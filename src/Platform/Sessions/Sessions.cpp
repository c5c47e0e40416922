/*
 * Reads login records from utmp and last-logon records from lastlog, both files of fixed-size
 * binary records. The utmp queries all go through readUserProcesses, which tells an unreadable
 * file from one without entries; userProcesses drops that difference for callers that only want
 * the records. Nothing is cached, so each query opens its file anew and sees its state at that
 * moment. The overloads without a path supply the system's file from Locations.
 */
#include "Platform/Sessions/Sessions.h"

#include "Platform/File/OpenFile.h"
#include "Platform/Locations/Locations.h"
#include "Platform/Text/Utf.h"
#include "Platform/Token/Token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>

namespace VL::Platform::Sessions {

namespace {


enum class ReadResult { Whole, End, Failed };

// Reads exactly `size` bytes at `offset`; End when the file ends first (a cut-off record).
ReadResult readAt(int fd, void* buffer, std::size_t size, off_t offset)
{
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread may return fewer bytes than asked, so the loop continues behind what it already
        // has. The explicit offset leaves the descriptor's own position alone.
        const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadResult::Failed;
        if (n == 0) return ReadResult::End;
        done += static_cast<std::size_t>(n);
    }
    return ReadResult::Whole;
}

// A fixed-size field that need not be terminated.
std::wstring fieldText(const char* field, std::size_t size)
{
    // A name that fills the whole field has no terminating zero, so the length search must stop at
    // the field's size.
    return Text::fromUtf8(std::string(field, ::strnlen(field, size)));
}

}  // namespace

std::optional<std::vector<LoginRecord>> readUserProcesses(const std::filesystem::path& utmpFile, int* error)
{
    std::vector<LoginRecord> records;
    int openError = 0;
    // Not blocking: a FIFO in the file's place is refused, not waited on.
    const UniqueFd fd = openFile(utmpFile, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &openError);
    if (fd.get() < 0) {
        // Returns without touching *error, as success does too; callers should judge by the
        // optional and not by the error value.
        if (openError == ENOENT) return records;
        if (error) *error = openError;
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        if (error) *error = EINVAL;
        return std::nullopt;
    }
    utmp entry{};
    off_t offset = 0;
    // The offset moves on in the loop header, so skipping an entry of another type with continue
    // still advances to the next record.
    for (;; offset += sizeof entry) {
        const ReadResult read = readAt(fd.get(), &entry, sizeof entry, offset);
        // A failure midway gives up the records already collected, so a caller never takes part of
        // the file for all of it.
        if (read == ReadResult::Failed) {
            if (error) *error = errno;
            return std::nullopt;
        }
        if (read == ReadResult::End) break;
        if (entry.ut_type != USER_PROCESS) continue;
        LoginRecord record;
        record.pid = entry.ut_pid;
        record.session = static_cast<pid_t>(entry.ut_session);
        record.user = fieldText(entry.ut_user, sizeof entry.ut_user);
        record.line = fieldText(entry.ut_line, sizeof entry.ut_line);
        record.time = entry.ut_tv.tv_sec;
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<LoginRecord> userProcesses(const std::filesystem::path& utmpFile)
{
    auto records = readUserProcesses(utmpFile);
    return records ? std::move(*records) : std::vector<LoginRecord>{};
}

std::int64_t sessionLogonTime(pid_t sessionId, const std::filesystem::path& utmpFile)
{
    if (sessionId < 1) return -1;
    std::int64_t latest = -1;
    for (const LoginRecord& record : userProcesses(utmpFile)) {
        // Either field may name the session, since the writer may have stored no session id.
        // Starting from -1 lets an entry with time 0 count as found.
        if ((record.session == sessionId || record.pid == sessionId) && record.time > latest) latest = record.time;
    }
    return latest;
}

std::int64_t sessionLogonTime(pid_t sessionId) { return sessionLogonTime(sessionId, Locations::utmpFile()); }

std::optional<std::int64_t> lastLogon(uid_t uid, const std::filesystem::path& lastlogFile)
{
    const UniqueFd fd = openFile(lastlogFile, O_RDONLY);
    // Unlike a missing utmp file, a missing lastlog file is a failure here and not "never logged
    // on".
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    lastlog record{};
    // The uid is the record index: with records of 292 bytes, uid 1000 starts at byte 292000.
    const off_t offset = static_cast<off_t>(uid) * static_cast<off_t>(sizeof record);
    // Accounts that never logged on lie beyond the end or in a hole, which reads as zeros.
    if (offset + static_cast<off_t>(sizeof record) > info.st_size) return 0;
    // The size was checked above, so a short read means the file shrank in between; that is
    // reported as unreadable, not as 0.
    if (readAt(fd.get(), &record, sizeof record, offset) != ReadResult::Whole) return std::nullopt;
    return record.ll_time > 0 ? static_cast<std::int64_t>(record.ll_time) : 0;
}

std::optional<std::int64_t> lastLogon(uid_t uid) { return lastLogon(uid, Locations::lastlogFile()); }

std::optional<std::wstring> logonDnsDomain(const Token& token, const std::filesystem::path& utmpFile, int* error)
{
    // A process without a session (a daemon's, a service's) has no logon session to read.
    if (token.sessionId() < 1) return std::wstring();
    // Only whether the file can be read matters: the records are dropped and the session is not
    // looked up among them. A missing file passes and gives the empty domain.
    if (!readUserProcesses(utmpFile, error)) return std::nullopt;
    return std::wstring();
}

std::optional<std::wstring> logonDnsDomain(const Token& token, int* error)
{
    return logonDnsDomain(token, Locations::utmpFile(), error);
}

}  // namespace VL::Platform::Sessions
