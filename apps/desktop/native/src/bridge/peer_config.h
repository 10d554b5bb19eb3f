#include "ipc_shim.h"
