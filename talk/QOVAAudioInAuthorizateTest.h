// Authorisation probe of the two-way-audio service. Receivers embed one; it is constructed and
// destroyed with them and never started, so it opens no socket.
#pragma once

namespace QOVA {

class QOVAAudioInAuthorizateTest {
  public:
    QOVAAudioInAuthorizateTest();
    virtual ~QOVAAudioInAuthorizateTest();
    QOVAAudioInAuthorizateTest(const QOVAAudioInAuthorizateTest&) = delete;
    QOVAAudioInAuthorizateTest& operator=(const QOVAAudioInAuthorizateTest&) = delete;

    bool IsStarted() const { return false; }
};

}  // namespace QOVA
