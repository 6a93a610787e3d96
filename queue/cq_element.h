#pragma once
// The queue element is defined beside the link frames that carry it.
#include "link/cq_element.h"
