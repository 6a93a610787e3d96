/*
 * Judges a text by its characters alone, without looking at the disk or the network.
 */
#include "app/cli/text_checks.h"

#include <cctype>

namespace fwl::cli {

bool IsIpv4(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    // Up to four digits are read, so a fourth is seen and refused below while value stays at 9999
    // or less.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == text.size()) break;
    // A dot after the fourth part is refused here; "1.2.3." fails on the next pass, which finds no
    // digit.
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool IsContainerName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".fct";
}

bool IsNodeName(const std::string& text) {
  if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace fwl::cli
