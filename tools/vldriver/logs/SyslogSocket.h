#pragma once
// The driver's lines for the system log (LOG_DAEMON, ident "vldriver"), sent as datagrams to
// the log socket without ever waiting: the poll loop writes warnings, and a log daemon that
// stopped reading must lose lines rather than hold up every program start of the machine
// (syslog(3) sends on a blocking socket). The socket is /dev/log, or VL_SYSLOG_SOCKET when set
// (tests). Not thread-safe: DriverLog serialises the writers.
#include <string>

#include "Fd.h"

namespace VlDriver {

class SyslogSocket {
public:
    // `priority` is a syslog(3) level (LOG_WARNING, LOG_ERR); LOG_DAEMON is added.
    void send(int priority, const std::string& text);

private:
    bool connect();

    Fd _fd;
};

}  // namespace VlDriver
