#pragma once
// The result records now live in results.h; this name stays for the includes
// that still use it.
#include "sequencer/results.h"
