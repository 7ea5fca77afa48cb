// The cancel token moved to base/, where the media readers can take it too; this name stays
// for the engine code that includes it from here.
#pragma once

#include "base/CancelToken.h"
