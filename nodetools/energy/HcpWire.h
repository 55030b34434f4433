// The line protocol between the energy library stand-in and the control
// point stand-in, over one TCP connection per call:
//
//   client: "HCP1 <user> <password>\n", then "GET <cec>\n" or
//           "SET <cec> <0|1>\n" (1 power saving, 0 normal)
//   server: "OK <int>\n"   (GET: 0 normal, 1 saving; SET: 0 accepted)
//           "DENIED\n"     (wrong user or password)
//           "REFUSED\n"    (the control point will not do it)
//
// Words are percent-encoded (hcp_encode), so that a blank, a newline or a
// '%' in a name or password cannot change the line.
#ifndef NODETOOLS_ENERGY_HCPWIRE_H
#define NODETOOLS_ENERGY_HCPWIRE_H

#include <string>

// Every byte outside [A-Za-z0-9._~-] as %XX.
std::string hcp_encode(const std::string &text);
// The reverse; false for a malformed escape.
bool hcp_decode(const std::string &text, std::string &out);

// An endpoint "scheme://user:password@host:port" whose user and password
// are percent-encoded; false when the text is not of that form.
struct HcpUrl {
    std::string scheme, user, password, host;
    int port = -1;
};
bool hcp_parse_url(const char *url, HcpUrl &out);

// Reads one line (without its newline) of at most `max` bytes; false at the
// end of the stream or on an error before a newline.
bool hcp_read_line(int fd, std::string &line, size_t max = 4096);
// Writes it all; false on an error.
bool hcp_write_all(int fd, const std::string &text);

#endif
