#include "talk/QOVAAudioIn.h"

namespace QOVA {

QOVAAudioIn::QOVAAudioIn() = default;

// Nothing was started, so there is nothing to stop.
QOVAAudioIn::~QOVAAudioIn() = default;

}  // namespace QOVA
