// Keeps the core library non-empty until its components land.
#include "core/build_info.h"
