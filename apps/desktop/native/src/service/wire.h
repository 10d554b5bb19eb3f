#pragma once
// The pipe's frames and records, shared with the bridge.
#include "frame.h"
#include "records.h"
