#pragma once
// The pipe's frames and records, shared with the bridge.
#include "ipc/frame.h"
#include "ipc/records.h"
