#pragma once
// Checks of texts the command line and the line file share.

#include <string>

namespace fwl::cli {

// A dotted IPv4 address A.B.C.D with parts 0..255.
bool IsIpv4(const std::string& text);
// A container file's name (".fct", any case).
bool IsContainerName(const std::string& path);
// A node's name: 1..64 letters, digits, '-', '_' or '.', not "." or "..";
// it names the node's log file, so it holds no path.
bool IsNodeName(const std::string& text);

}  // namespace fwl::cli
