/*
 * Validates a typed node number in one pass over its digits, stopping at the first bad character
 * or once the value exceeds the range.
 */
#include "files/node_number.h"

#include <cctype>

namespace fwl {

std::string NodeNumberProblem(const std::string& text) {
  unsigned long value = 0;
  std::size_t i = 0;
  // A bare "0x" is too short for hexadecimal and is rejected at the x as decimal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) i = 2;
  if (i >= text.size()) return "a node number 0..255 (decimal, or hexadecimal as 0x1A) is expected";
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (hex ? !std::isxdigit(c) : !std::isdigit(c))
      return "'" + text + "' is not a node number (decimal, or hexadecimal as 0x1A)";
    const unsigned long digit =
        std::isdigit(c) ? c - '0' : static_cast<unsigned long>(std::tolower(c) - 'a' + 10);
    value = value * (hex ? 16 : 10) + digit;
    // Checked after each digit, so value never passes 255 * 16 + 15 = 4095 and long input cannot
    // overflow it.
    if (value > 255) return "node " + text + " is outside 0..255";
  }
  return {};
}

}  // namespace fwl
