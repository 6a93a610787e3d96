#pragma once
// Runs a program with arguments and collects its standard output and exit code.

#include <string>
#include <vector>

namespace fwl::test {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace fwl::test
