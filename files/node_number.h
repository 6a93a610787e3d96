#pragma once
// The node number as the operator types it, in the window's node field or as
// fwloader-cli --node: a whole number 0..255, decimal or hexadecimal after
// 0x. The connect itself would read any text (IntToNumber, low 8 bits); the
// front-ends take only this, so that a typing error cannot select another node.

#include <string>

namespace fwl {

// Why the text is no node number, for the operator; empty when it is one.
std::string NodeNumberProblem(const std::string& text);

}  // namespace fwl
