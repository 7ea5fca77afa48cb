#include "talk/QOVAAudioIn.h"

namespace QOVA {

QOVAAudioIn::QOVAAudioIn() = default;

// Nothing was started; Stop only guards the base's hooks should a thread ever exist.
QOVAAudioIn::~QOVAAudioIn() {
    Stop();
}

}  // namespace QOVA
