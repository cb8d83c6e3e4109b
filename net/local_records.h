// The files that interface-aware connections leave under /var for the
// recorder's other processes: the interface failure markers and the
// automatic-interface record. Internal.
#ifndef NVRKIT_NET_LOCAL_RECORDS_H
#define NVRKIT_NET_LOCAL_RECORDS_H

namespace nvrkit::net {

/// Makes the empty marker file at `path` (mode 0644) unless something is
/// already there; what is there is left as it is, and a symbolic link is
/// never followed. Failures are silent: a marker never fails a session.
void leave_marker(const char* path);

/// Records the local address of connected socket `sock` in
/// /var/auto_nic_info/dev_ip_ch<channel>, unless that record is younger than
/// 10 s: the dotted text of an IPv4 address, or an IPv6 address's text as
/// inet_ntop writes it (no brackets, port or zone), without a line end;
/// empty when the address cannot be read. The folder is made 0755 whatever the umask; one that root (or this
/// process's user) owns with a wider mode is tightened to 0755; one owned by
/// anyone else, or a link in its place, is not used (one line logged). The
/// record is written to a new file in the folder and renamed into place, so
/// a link planted under its name is replaced, never followed.
void record_auto_interface_address(int sock, int channel);

}  // namespace nvrkit::net

#endif
