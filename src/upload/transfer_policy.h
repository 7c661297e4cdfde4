#pragma once
// What the HTTP client may be asked to do. Addresses come from the page and from the
// service's answers (Drive upload addresses), header values from the page and from job
// files: none of them may turn a transfer into something else, such as reading or
// writing a local file (file://), speaking another protocol to a local service
// (gopher://, dict://) or sending plain-text requests across the network.
#include <string>
#include <string_view>
#include <vector>

#include "../result.h"

namespace korvelle::upload {

// An https address, or an http one to this computer (a loopback address or
// "localhost": the service's local stand-ins). Answers the scheme, lower case; the error
// text names the scheme, never the rest of the address, which may hold a secret.
Result<std::string> check_transfer_url(const std::string& url);

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback ::1 (in brackets,
// as it appears in an address); nothing else, and no name that merely starts so.
bool is_loopback_host(std::string_view host);

// Every header line ("Name: value") without a carriage return or line feed, which
// would end the header early and start a header, or a request, of the sender's choosing.
// The error text names the header, never its value.
Result<void> check_header_lines(const std::vector<std::string>& headers);

}  // namespace korvelle::upload
