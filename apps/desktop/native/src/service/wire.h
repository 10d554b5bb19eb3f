#pragma once
// The pipe's frames and records, shared with the bridge.
#include "windows/ipc/frame.h"
#include "windows/ipc/records.h"
