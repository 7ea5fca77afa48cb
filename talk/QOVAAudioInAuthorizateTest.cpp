#include "talk/QOVAAudioInAuthorizateTest.h"

namespace QOVA {

QOVAAudioInAuthorizateTest::QOVAAudioInAuthorizateTest() = default;
QOVAAudioInAuthorizateTest::~QOVAAudioInAuthorizateTest() = default;

}  // namespace QOVA
