// Routing of standard output and standard error into the system log.
//
// `route_std_streams_to_system_log` makes every line written to file
// descriptors 1 and 2 — by C stdio, iostreams, write(2) or a child process
// that inherited them — reach the system log as well as the terminal, pipe or
// file the stream went to before. Standard output is logged at priority INFO,
// standard error at ERR (facility USER on the syslog socket), tagged with the
// program's name and process id.
//
// How: each routed descriptor is replaced by a pipe. A relay process, forked
// off and detached from the terminal's session, reads the pipes, copies every
// byte to the original destination unchanged and hands each line on as one
// entry of the system log. Where systemd's journal runs, the lines go to it:
// the program opens one journal stream per routed descriptor before the relay
// is forked, so the journal names the program (not the relay) as the lines'
// process; the journal's level-prefix parsing is off, so a line that begins
// with "<3>" is logged as written. Where it does not run, each line is one
// message to the syslog datagram socket /dev/log. Because the relay is a
// process and not a thread, it outlives an abort() of the program and drains
// what the program wrote last (a guard line, a crash report) before it ends;
// a last line without a line break is logged when the pipe closes. Lines of
// one stream keep their order; the two streams are not ordered against each
// other. Lines longer than 8000 bytes are logged in pieces of that size.
//
// A stream already connected to the journal (JOURNAL_STREAM names its device
// and inode) is left as it is. When standard output was a terminal it stays
// line-buffered in stdio, as it was.
//
// Call it first at start-up, while the process has one thread: the relay is
// forked. When routing cannot be set up (neither the journal nor the syslog
// socket, no pipe, no process), the streams stay as they were and the error
// text is returned.
//
// For tests only: the environment variable WEBSHELL_SYSLOG_SOCKET, when set,
// names the datagram socket used in place of /dev/log, and the journal is not
// tried.
#pragma once

#include <expected>
#include <string>

namespace webshell::log {

inline constexpr const char* kSyslogSocketEnv = "WEBSHELL_SYSLOG_SOCKET";

[[nodiscard]] std::expected<void, std::string> route_std_streams_to_system_log();

}  // namespace webshell::log
